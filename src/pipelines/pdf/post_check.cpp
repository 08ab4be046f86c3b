/*
 * Opens a finished PDF from disk and gathers what it finds into a PostCheckResult as residuals,
 * each with a kind, a detail text and a severity. inspect_pdf runs the stages in order: file size,
 * SHA-256, the qpdf checks on one open QPDF object, then a text search with poppler. The checks
 * append straight to the shared residual list, so findings made before a failure survive it. Many
 * failures become residuals themselves, or a count of -1 that is reported. The details are made
 * valid UTF-8 and the severity is computed once the list is complete.
 */
#include "post_check.h"

#include "text/normalize.h"

#include <openssl/evp.h>
#include <poppler.h>
#include <qpdf/Buffer.hh>
#include <qpdf/BufferInputSource.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFEmbeddedFileDocumentHelper.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFOutlineDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFTokenizer.hh>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string_view>

#include "text/utf.h"

namespace mireval {

namespace {

// Files are hashed through a buffer of this size, so memory use does not grow with the file.
constexpr size_t HASH_BLOCK = 65536;
// The document information dictionary is a handful of short strings; a
// larger read would only be needed by a hostile file, whose order then falls
// back to the sorted one.
constexpr size_t INFO_READ_LIMIT = 256 * 1024;

// Spelled without the leading slash, because check_metadata strips it before comparing. The
// comparison is exact, so case counts.
const char* const TECHNICAL_INFO_KEYS[] = {"Producer", "CreationDate", "ModDate", "Creator"};

// Operator spellings that draw text. A bare "Tj"/"TJ" substring would also
// match names such as /TJfont, so the operator must follow a delimiter and be
// followed by white space (or directly close a string or array operand).
constexpr std::string_view TEXT_OPERATORS[] = {" Tj\n", " Tj\r", " Tj ", ")Tj", ">Tj",
                                               " TJ\n", " TJ\r", " TJ ", "]TJ"};

// A value written as a string literal: single quotes, with backslashes,
// quotes and control characters escaped, everything else as itself.
std::string as_literal(std::string_view text) {
    std::string out = "'";
    // The loop variable is unsigned so that bytes of 0x80 and above, the parts of multi-byte UTF-8
    // characters, are copied unchanged. As a signed char they would be negative and pass the c <
    // 0x20 test.
    for (unsigned char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\'':
                out += "\\'";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    // Holds four characters and the terminator; byte 0x1B, for example, becomes
                    // \x1b.
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\x%02x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "'";
}

// Seconds and fraction come from one reading of the clock, so they belong to the same instant. A
// zero fraction is left out: noon exactly ends in "12:00:00+00:00", while 1500 microseconds later
// gives "12:00:00.001500+00:00".
std::string utc_now_iso() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const auto micros = duration_cast<microseconds>(now.time_since_epoch()).count() % 1000000;
    const std::time_t secs = system_clock::to_time_t(now);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out = buf;
    if (micros != 0) {
        char frac[16];
        std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(micros));
        out += frac;
    }
    return out + "+00:00";
}

// Returns the digest as lower-case hex and throws std::runtime_error when opening, reading or
// hashing fails; inspect_pdf turns that into an "io" residual. An empty file is no error: no
// update takes place and the digest of zero bytes is returned.
std::string sha256_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(std::strerror(errno));
    // The unique_ptr frees the context on every way out, including the throws below.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("cannot initialise SHA-256");
    std::vector<char> block(HASH_BLOCK);
    // A short read sets the end and fail bits, but gcount() still tells how many bytes arrived, so
    // the tail is hashed before the loop test ends it. A file of 65537 bytes takes two rounds,
    // 65536 bytes and then 1.
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        const std::streamsize got = in.gcount();
        if (got > 0 && EVP_DigestUpdate(ctx.get(), block.data(), static_cast<size_t>(got)) != 1)
            throw std::runtime_error("SHA-256 update failed");
    }
    // Reaching the end sets failbit as well, so only badbit tells a real read error from a normal
    // finish.
    if (in.bad()) throw std::runtime_error("read error");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1)
        throw std::runtime_error("SHA-256 final failed");
    static const char* HEX = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        // High half first: byte 0xAF becomes "af".
        hex += HEX[digest[i] >> 4];
        hex += HEX[digest[i] & 0x0F];
    }
    return hex;
}

// Rethrows the stored exception to get at its type, which a bare catch (...) hides. Callers pass
// std::current_exception() from inside such a handler; the pointer must not be null. Anything not
// derived from std::exception gets the fixed text.
std::string failure_text(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

// ---------------------------------------------------------------- metadata

// qpdf keeps dictionaries sorted by key, but the information entries are to
// be reported in the order the file stores them. The keys are therefore read
// once more, with qpdf's tokenizer, from the object's own bytes; keys that
// cannot be placed that way (object streams, damaged bytes) follow sorted.
std::vector<std::string> stored_key_order(const std::vector<std::string>& tokens_read,
                                          const std::set<std::string>& keys) {
    std::vector<std::string> order;
    std::set<std::string> placed;
    // count() drops names that qpdf does not hold for this dictionary, and insert().second lets
    // only the first of a repeated key through.
    for (const std::string& key : tokens_read)
        if (keys.count(key) && placed.insert(key).second) order.push_back(key);
    // Whatever the scan missed is appended in set order, so each entry of `keys` comes out exactly
    // once. Scanned /Title, /Author, /Title against {/Author, /Producer, /Title} gives /Title,
    // /Author, /Producer.
    for (const std::string& key : keys)
        if (!placed.count(key)) order.push_back(key);
    return order;
}

// Walks the tokens of the first dictionary in `bytes` and collects its own keys, switching between
// expecting a key and expecting a value. It stops quietly at the first token that does not fit and
// returns the keys gathered so far, since stored_key_order adds the rest.
std::vector<std::string> scan_top_level_keys(const std::string& bytes) {
    std::vector<std::string> keys;
    auto input = std::make_shared<BufferInputSource>("information dictionary", bytes);
    QPDFTokenizer tokenizer;
    // Makes the end of the input a tt_eof token of its own, which the loops below test for.
    tokenizer.allowEOF();
    using T = QPDFTokenizer;
    // With `true`, damaged input comes back as a tt_bad token instead of an exception; the 0 sets
    // no length limit.
    auto next = [&] { return tokenizer.readToken(input, "information dictionary", true, 0); };

    T::Token token = next();
    while (token.getType() != T::tt_dict_open) {  // skip "n g obj"
        if (token.getType() == T::tt_eof || token.getType() == T::tt_bad) return keys;
        token = next();
    }
    // Depth 1 is the inside of the information dictionary; only names read at this level can be
    // keys.
    int depth = 1;
    bool expect_key = true;
    bool have_pending = false;
    T::Token pending;
    // The counter bounds the scan; when it runs out, the keys found up to then are returned.
    for (int guard = 0; guard < 100000; ++guard) {
        token = have_pending ? pending : next();
        have_pending = false;
        const auto type = token.getType();
        if (type == T::tt_eof || type == T::tt_bad) break;
        // Inside a nested value only the brackets matter. For /K [1 << /A 2 >>] /B the depth runs
        // 2, 3, 2, 1, so /A is ignored and /B is taken as the next key.
        if (depth > 1) {
            if (type == T::tt_dict_open || type == T::tt_array_open) ++depth;
            if (type == T::tt_dict_close || type == T::tt_array_close) {
                if (--depth == 1) expect_key = true;
            }
            continue;
        }
        if (expect_key) {
            if (type != T::tt_name) break;  // ">>" or something malformed
            keys.push_back(token.getValue());
            expect_key = false;
            continue;
        }
        if (type == T::tt_dict_open || type == T::tt_array_open) {
            ++depth;
            continue;
        }
        // Any other token is a complete value by itself, except an integer, which may open a
        // reference.
        expect_key = true;
        if (type == T::tt_integer) {
            // "n g R" is a reference; a lone integer is the value itself.
            T::Token second = next();
            // In "/A 5 /B" the token after 5 is already the next key, so it is handed to the next
            // round through `pending` instead of being lost.
            if (second.getType() != T::tt_integer) {
                pending = second;
                have_pending = true;
                continue;
            }
            if (!next().isWord("R")) break;
        }
    }
    return keys;
}

// Takes the sorted keys from qpdf, then looks for the stored order in the object's raw bytes. A
// failure on the way merely clears the scan, and the caller still gets all keys, sorted. `path`
// must be the file that `pdf` was opened from, because the offset is applied to it.
std::vector<std::string> info_keys_in_stored_order(QPDF& pdf, QPDFObjectHandle info,
                                                   const std::string& path) {
    const std::set<std::string> keys = info.getKeys();
    std::vector<std::string> scanned;
    try {
        if (info.isIndirect()) {
            const auto xref = pdf.getXRefTable();
            const auto entry = xref.find(info.getObjGen());
            // Type 1 marks an object stored plainly at a byte offset. One inside an object stream
            // has no file offset of its own, so there is nothing to seek to.
            if (entry != xref.end() && entry->second.getType() == 1) {
                std::ifstream in(path, std::ios::binary);
                in.seekg(static_cast<std::streamoff>(entry->second.getOffset()));
                std::string bytes(INFO_READ_LIMIT, '\0');
                in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
                // The read may stop short at the end of the file, and the cut removes the unused
                // zero bytes. The block can also run on into later objects; the scan does not
                // reach them, as it ends at the dictionary's closing ">>".
                bytes.resize(static_cast<size_t>(in.gcount()));
                scanned = scan_top_level_keys(bytes);
            }
        }
    } catch (...) {
        scanned.clear();
    }
    return stored_key_order(scanned, keys);
}

// Gives one warning for each entry with a non-empty value; being technical changes only the
// wording, not the severity.
void check_metadata(QPDF& pdf, const std::string& path, std::vector<Residual>& out) {
    try {
        QPDFObjectHandle info = pdf.getTrailer().getKey("/Info");
        // A missing /Info comes back as a null object, which is not a dictionary, so the check
        // ends without a finding.
        if (!info.isDictionary()) return;
        for (const std::string& slash_key : info_keys_in_stored_order(pdf, info, path)) {
            QPDFObjectHandle value = info.getKey(slash_key);
            if (value.isNull()) continue;
            // Strings are decoded to UTF-8; a value of another type, such as a name or a number,
            // is shown in PDF syntax.
            const std::string text = value.isString() ? value.getUTF8Value() : value.unparse();
            if (text.empty()) continue;
            // rfind with position 0 is a starts-with test: "/Title" becomes "Title".
            const std::string key = slash_key.substr(slash_key.rfind('/', 0) == 0 ? 1 : 0);
            bool technical = false;
            for (const char* t : TECHNICAL_INFO_KEYS) technical = technical || key == t;
            if (technical)
                out.push_back({"metadata", "/" + key + " present (technical): " + as_literal(text),
                               "warning"});
            else
                out.push_back({"metadata",
                               "metadata key /" + key + " has value " + as_literal(text),
                               "warning"});
        }
    } catch (...) {
        // Unreadable document information says nothing either way.
    }
}

// ------------------------------------------------- catalog-level checks

void check_annotations(QPDF& pdf, std::vector<Residual>& out) {
    try {
        const std::vector<QPDFObjectHandle> pages = pdf.getAllPages();
        for (size_t i = 0; i < pages.size(); ++i) {
            QPDFObjectHandle page = pages[i];
            QPDFObjectHandle annots = page.getKey("/Annots");
            if (annots.isNull()) continue;
            // -1 stands for an /Annots that is not an array. Being non-zero it is reported too,
            // while an empty array is let through.
            const long long count = annots.isArray() ? annots.getArrayNItems() : -1;
            if (count != 0)
                out.push_back({"annot",
                               "page " + std::to_string(i + 1) + " has " + std::to_string(count) +
                                   " annotation entry(ies)",
                               "error"});
        }
    } catch (...) {
        // What was found before the page tree broke is kept.
    }
}

// Null covers both a missing and a malformed /Names, so callers need only test isDictionary()
// before asking for a key.
QPDFObjectHandle catalog_names(QPDFObjectHandle root) {
    QPDFObjectHandle names = root.getKey("/Names");
    return names.isDictionary() ? names : QPDFObjectHandle::newNull();
}

// The checks on the catalog each have their own guard, so that a failure in one does not keep the
// next from running. The outline check is the exception: what it throws leaves this function and
// is recorded by inspect_pdf.
void check_catalog(QPDF& pdf, std::vector<Residual>& out) {
    QPDFObjectHandle root;
    try {
        root = pdf.getRoot();
        if (!root.isDictionary()) return;
    } catch (...) {
        return;
    }

    try {
        // The presence of the key is enough; the form's fields are not looked at.
        if (root.hasKey("/AcroForm"))
            out.push_back({"form", "AcroForm present in document catalog", "error"});
    } catch (...) {
    }

    try {
        long long count;
        try {
            QPDFEmbeddedFileDocumentHelper files(pdf);
            count = static_cast<long long>(files.getEmbeddedFiles().size());
        } catch (...) {
            // An attachment list that cannot be read counts as -1, which is non-zero and so gives
            // an error instead of passing for "no attachments".
            count = -1;
        }
        if (count != 0) {
            out.push_back({"attachment",
                           std::to_string(count) + " attachment(s) present (reader.attachments)",
                           "error"});
        } else {
            // No files were listed, yet an /EmbeddedFiles entry is still reported, even if it is
            // empty.
            QPDFObjectHandle names = catalog_names(root);
            if (names.isDictionary() && names.hasKey("/EmbeddedFiles"))
                out.push_back({"attachment", "/Names/EmbeddedFiles entry present", "error"});
        }
    } catch (...) {
    }

    // The outline has no guard of its own: a reader that chokes on it would
    // leave the rest of the document unexamined, which must fail the check.
    if (QPDFOutlineDocumentHelper(pdf).hasOutlines())
        out.push_back({"outline", "outline (bookmarks) present", "warning"});

    try {
        // Presence alone is reported: in PDF an /OpenAction may also be a plain jump to a page,
        // and its content is not examined here.
        if (root.hasKey("/OpenAction"))
            out.push_back({"javascript", "/OpenAction present in catalog", "error"});
        if (root.hasKey("/AA"))
            out.push_back({"javascript", "/AA (additional actions) present in catalog", "error"});
        QPDFObjectHandle names = catalog_names(root);
        if (names.isDictionary() && names.hasKey("/JavaScript"))
            out.push_back({"javascript", "/Names/JavaScript present", "error"});
    } catch (...) {
    }
}

// ------------------------------------------------------ image-only check

std::string buffer_text(const std::shared_ptr<Buffer>& buffer) {
    if (!buffer || buffer->getSize() == 0) return {};
    // The length is passed explicitly because decoded data may contain zero bytes, which would cut
    // a C string short.
    return std::string(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
}

// Returns the decoded content of a page, the parts of an array joined in order. No /Contents gives
// an empty string. An object of the wrong type, or a stream whose filters qpdf cannot undo,
// throws, and check_image_only then counts the page as undetermined.
std::string page_content_bytes(QPDFObjectHandle page) {
    QPDFObjectHandle contents = page.getKey("/Contents");
    if (contents.isNull()) return {};
    if (contents.isStream()) return buffer_text(contents.getStreamData(qpdf_dl_generalized));
    if (!contents.isArray()) throw std::runtime_error("/Contents is neither a stream nor an array");
    std::string joined;
    for (int i = 0; i < contents.getArrayNItems(); ++i) {
        QPDFObjectHandle part = contents.getArrayItem(i);
        // A reference to an object that does not exist resolves to null and adds nothing to the
        // page.
        if (part.isNull()) continue;
        if (!part.isStream())
            throw std::runtime_error("/Contents array holds an object that is not a stream");
        if (i > 0) joined += '\n';  // keeps operators of adjacent streams apart
        joined += buffer_text(part.getStreamData(qpdf_dl_generalized));
    }
    return joined;
}

// Searches the raw bytes without tokenising them: "[(ab)]TJ" is found through "]TJ", and "(ab) Tj"
// with a line feed after it through " Tj\n".
bool has_text_operator(std::string_view content) {
    for (std::string_view op : TEXT_OPERATORS)
        if (content.find(op) != std::string_view::npos) return true;
    return false;
}

// Returns at the first image. Only the entries of this one dictionary are examined; form XObjects
// are not opened to look for images inside them.
bool has_image_xobject(QPDFObjectHandle resources) {
    QPDFObjectHandle xobjects = resources.getKey("/XObject");
    if (!xobjects.isDictionary()) return false;
    for (const std::string& name : xobjects.getKeys()) {
        try {
            QPDFObjectHandle entry = xobjects.getKey(name);
            QPDFObjectHandle dict = entry.isStream() ? entry.getDict() : entry;
            if (!dict.isDictionary()) continue;
            QPDFObjectHandle subtype = dict.getKey("/Subtype");
            if (subtype.isName() && subtype.getName() == "/Image") return true;
        } catch (...) {
            // An entry that does not resolve cannot be the page's image.
        }
    }
    return false;
}

// Examines each page for an image, fonts and text operators, with a warning for each finding; one
// page can add to several counts. Counts and verdict live in locals and reach the result only
// through store(), so each return has to call it first.
void check_image_only(QPDF& pdf, PostCheckResult& result) {
    long long total = 0, with_image = 0, with_font = 0, with_text_op = 0, undetermined = 0;
    bool passed = true;
    // Captures by reference, so it writes the values as they stand at the time of the call.
    // ordered_json keeps the keys in the order they are inserted.
    auto store = [&] {
        result.image_only_check = nlohmann::ordered_json::object();
        result.image_only_check["pages_total"] = total;
        result.image_only_check["pages_with_image_xobject"] = with_image;
        result.image_only_check["pages_with_font"] = with_font;
        result.image_only_check["pages_with_text_op"] = with_text_op;
        result.image_only_check["pages_undetermined"] = undetermined;
        result.image_only_passed = passed;
    };

    std::vector<QPDFObjectHandle> pages;
    try {
        pages = pdf.getAllPages();
    } catch (...) {
        result.residuals.push_back(
            {"image_only", "could not enumerate pages: " + failure_text(std::current_exception()),
             "warning"});
        passed = false;
        // The counts are all still zero here, so the result shows no pages together with a failed
        // verdict.
        store();
        return;
    }

    total = static_cast<long long>(pages.size());
    for (size_t i = 0; i < pages.size(); ++i) {
        const std::string page_label = "page " + std::to_string(i + 1) + ": ";
        QPDFObjectHandle page = pages[i];
        // Resources inherited from the page tree are the page's resources too.
        QPDFObjectHandle resources = QPDFPageObjectHelper(page).getAttribute("/Resources", false);
        // Without resources neither images nor fonts can be looked up; the page counts as
        // undetermined and its content is not scanned.
        if (!resources.isDictionary()) {
            result.residuals.push_back(
                {"image_only", page_label + "no /Resources dictionary", "warning"});
            passed = false;
            ++undetermined;
            continue;
        }

        if (has_image_xobject(resources)) {
            ++with_image;
        } else {
            result.residuals.push_back(
                {"image_only", page_label + "no Image XObject found", "warning"});
            passed = false;
        }

        QPDFObjectHandle fonts = resources.getKey("/Font");
        if (!fonts.isNull()) {
            // -1 marks a /Font that is not a dictionary and is reported; an empty dictionary gives
            // 0 and is not.
            const long long count =
                fonts.isDictionary() ? static_cast<long long>(fonts.getKeys().size()) : -1;
            if (count != 0) {
                result.residuals.push_back(
                    {"image_only",
                     page_label + "/Font resources present (count=" + std::to_string(count) + ")",
                     "warning"});
                passed = false;
                ++with_font;
            }
        }

        std::string content;
        try {
            content = page_content_bytes(page);
        } catch (...) {
            result.residuals.push_back({"image_only",
                                        page_label + "cannot inspect content stream: " +
                                            failure_text(std::current_exception()),
                                        "warning"});
            ++undetermined;
            continue;
        }
        if (!content.empty() && has_text_operator(content)) {
            result.residuals.push_back(
                {"image_only",
                 page_label + "text drawing operator (Tj/TJ) detected in content stream",
                 "warning"});
            passed = false;
            ++with_text_op;
        }
    }
    store();
}

// ------------------------------------------------------------ text check

// Plain text of all pages, pages separated by a line break; "" when poppler
// cannot read the file.
std::string extract_text(const std::string& path) {
    std::string text;
    GError* error = nullptr;
    std::error_code ec;
    // g_filename_to_uri accepts only absolute paths, and poppler opens the document by URI.
    const std::string absolute = std::filesystem::absolute(path, ec).string();
    if (ec) return text;
    gchar* uri = g_filename_to_uri(absolute.c_str(), nullptr, &error);
    if (uri == nullptr) {
        if (error) g_error_free(error);
        return text;
    }
    // The URI belongs to this function and is freed whether or not the document opens; `error` is
    // set only on failure and is freed there.
    PopplerDocument* document = poppler_document_new_from_file(uri, nullptr, &error);
    g_free(uri);
    if (document == nullptr) {
        if (error) g_error_free(error);
        return text;
    }
    const int n_pages = poppler_document_get_n_pages(document);
    for (int i = 0; i < n_pages; ++i) {
        PopplerPage* page = poppler_document_get_page(document, i);
        if (page == nullptr) continue;
        char* page_text = poppler_page_get_text(page);
        // The break goes in even when the page has no text: pages "a", "" and "b" give "a", two
        // line breaks and "b".
        if (i > 0) text += '\n';
        if (page_text != nullptr) text += page_text;
        // Text and page both belong to the caller; g_free() accepts null.
        g_free(page_text);
        g_object_unref(page);
    }
    g_object_unref(document);
    return text;
}

// Without terms, any text at all gives a single warning. With terms, other text is tolerated and
// each term found is an error.
void check_text(const std::string& path, const std::vector<std::string>& terms,
                std::vector<Residual>& out) {
    std::string text;
    try {
        text = extract_text(path);
    } catch (...) {
        text.clear();
    }
    // The page separators are ours; a layer of nothing but white space
    // carries nothing that could be extracted.
    if (strip(from_utf8(text)).empty()) return;

    if (terms.empty()) {
        out.push_back({"text", "raster output has a non-empty text layer", "warning"});
        return;
    }
    // Fonts often map kanji to their compatibility forms (Kangxi radicals such
    // as ⼭ for 山), so a term still counts as extractable when its NFKC form
    // stands in the NFKC form of the text, not only when it stands there as is.
    const std::string folded_text = to_utf8(nfkc(from_utf8(text)));
    std::set<std::string> checked;
    for (const std::string& raw : terms) {
        // Kept in a named variable because `term` is a view that owns no characters and may point
        // into it for the rest of the round.
        const std::u32string decoded = from_utf8(raw);
        const std::u32string_view term = strip(decoded);
        // Terms of a single character are not searched for. The length is counted in code points,
        // so two kanji pass, although they take six bytes in UTF-8.
        if (term.size() < 2) continue;
        const std::string utf8 = to_utf8(term);
        // Terms that are equal after strip() are searched for and reported once.
        if (!checked.insert(utf8).second) continue;
        if (text.find(utf8) != std::string::npos || folded_text.find(to_utf8(nfkc(term))) != std::string::npos)
            out.push_back({"text", "masked term still extractable: " + as_literal(utf8), "error"});
    }
}

}  // namespace

// A file whose size cannot be read ends the inspection at once, while a failed hash or qpdf stage
// is recorded and the later stages still run.
PostCheckResult inspect_pdf(const std::string& out_path,
                            const std::vector<std::string>& expected_redacted_terms) {
    PostCheckResult result;
    result.inspection_ts = utc_now_iso();
    result.inspector_version = INSPECTOR_VERSION;

    std::error_code ec;
    const auto size = std::filesystem::file_size(out_path, ec);
    if (ec) {
        result.residuals.push_back(
            {"io", "could not stat file: " + ec.message() + ": " + as_literal(out_path), "error"});
        result.compute_severity();
        return result;
    }
    result.file_size = static_cast<long long>(size);

    try {
        result.sha256 = sha256_file(out_path);
    } catch (...) {
        result.sha256.clear();
        result.residuals.push_back(
            {"io", "sha256 failed: " + failure_text(std::current_exception()), "error"});
    }

    try {
        QPDF pdf;
        // Keeps qpdf from printing its warnings about damaged files to standard error.
        pdf.setSuppressWarnings(true);
        pdf.processFile(out_path.c_str());
        // Has its own guard so that a broken page tree leaves the count at 0 without skipping the
        // checks below; check_image_only reports that failure.
        try {
            result.page_count = static_cast<long long>(pdf.getAllPages().size());
        } catch (...) {
            result.page_count = 0;
        }
        // An exception that escapes one of these four calls skips those after it, but the
        // residuals already added stay in the result.
        check_metadata(pdf, out_path, result.residuals);
        check_annotations(pdf, result.residuals);
        check_catalog(pdf, result.residuals);
        check_image_only(pdf, result);
    } catch (...) {
        result.residuals.push_back(
            {"io", "qpdf inspection failed: " + failure_text(std::current_exception()), "error"});
    }

    // Stands outside the qpdf guard, so the text search with poppler runs even when qpdf could not
    // open the file.
    check_text(out_path, expected_redacted_terms, result.residuals);
    // Failure texts and metadata of a damaged file may carry stray bytes; the
    // result goes into JSON, which accepts only valid UTF-8.
    for (Residual& residual : result.residuals)
        residual.detail = to_utf8(from_utf8(residual.detail));
    result.compute_severity();
    return result;
}

}  // namespace mireval
