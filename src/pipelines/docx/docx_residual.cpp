/*
 * Searches a finished DOCX for terms that should no longer be readable in it and reports, for each
 * entry, the types found. The constructor turns the terms into one matcher. The run then walks the
 * zip entries, turns each into normalized text and searches it, calling itself again for packages
 * stored inside. Terms and texts go through the same normalization, since matches are looked up by
 * their exact characters. A read failure or an exceeded limit is thrown as an error and never
 * counts as a clean result.
 */
#include "docx_residual.h"

#include <zip.h>

#include <algorithm>
#include <map>
#include <pugixml.hpp>
#include <unordered_map>

#include "dict_matcher.h"
#include "docx_package.h"
#include "errors.h"
#include "text/normalize.h"
#include "text/utf.h"

namespace mireval {

namespace {

// Packages inside packages are opened this deep and no deeper; a deeper one
// is searched as bytes.
constexpr int MAX_PACKAGE_DEPTH = 4;

// Tests the signature of a local file header. A zip without entries starts differently, so it is
// searched as plain bytes.
bool is_zip(std::string_view bytes) { return bytes.starts_with(std::string_view("PK\x03\x04", 4)); }

// Character data joined without separators, then every attribute value on
// its own line.
std::u32string searchable_text(const std::string& bytes) {
    pugi::xml_document xml;
    // Data that does not parse as XML is still searched, as UTF-8 text with its markup left in.
    if (!xml.load_buffer(bytes.data(), bytes.size(), pugi::parse_default, pugi::encoding_auto))
        return from_utf8(bytes);
    struct Collector : pugi::xml_tree_walker {
        std::string chars;
        std::string attributes;
        bool for_each(pugi::xml_node& n) override {
            if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) {
                chars += n.value();
            } else if (n.type() == pugi::node_element) {
                for (pugi::xml_attribute a : n.attributes()) {
                    if (std::string_view(a.name()).starts_with("xmlns")) continue;
                    // Search terms hold no line breaks, so this separator keeps a match from
                    // running from one value into the next, or from the character data into the
                    // first value.
                    attributes += '\n';
                    attributes += a.value();
                }
            }
            return true;
        }
    } collector;
    xml.traverse(collector);
    return from_utf8(collector.chars + collector.attributes);
}

// Gives a term the form it has in joined character data, where WordprocessingML breaks and tabs
// are elements and leave no character: "12\t34" is searched as "1234".
std::u32string search_form(std::u32string_view term) {
    std::u32string out;
    for (char32_t c : term)
        if (c != U'\n' && c != U'\r' && c != U'\t') out.push_back(c);
    return nfkc(out);
}

// Holds the state of one search: the matcher, the type of each term, the results and the count of
// bytes read. The matcher exists only if at least one term is long enough.
class Scanner {
  public:
    Scanner(const std::string& path, const std::vector<ResidualTerm>& terms) : path_(path) {
        std::vector<std::u32string> wanted;
        for (const ResidualTerm& t : terms) {
            std::u32string s = search_form(t.text);
            // The length is taken after normalization: the single ligature "ﬁ" becomes "fi" and is
            // kept, while "A\n" becomes "A" and is dropped.
            if (s.size() < 2) continue;
            // When two terms share a normalized form, the first one's type is kept and the form
            // enters the matcher once.
            if (types_.emplace(s, t.entity_type).second) wanted.push_back(std::move(s));
        }
        std::stable_sort(wanted.begin(), wanted.end(),
                         [](const auto& a, const auto& b) { return a.size() > b.size(); });
        if (!wanted.empty()) matcher_ = std::make_unique<DictMatcher>(std::move(wanted), false);
    }

    std::vector<DocxResidual> run() {
        // Without a searchable term the file is not even opened, so an unreadable package raises
        // no error here.
        if (!matcher_) return {};
        int err = 0;
        zip_t* z = zip_open(path_.c_str(), ZIP_RDONLY, &err);
        if (!z) throw DocumentError(path_ + ": cannot open the written DOCX to check it");
        try {
            archive(z, "", 0);
        } catch (...) {
            // The archive is only read, so it is discarded rather than closed, on the error path
            // as well.
            zip_discard(z);
            throw;
        }
        zip_discard(z);
        // The results are moved out and the byte count is not reset, so a Scanner serves for one
        // run.
        return std::move(found_);
    }

  private:
    // The file itself has depth 0, and its entries are opened as packages while the depth is below
    // the limit. With a limit of 4, zip data found at depth 4 goes to the byte search.
    void archive(zip_t* z, const std::string& prefix, int depth) {
        const zip_int64_t n = zip_get_num_entries(z, 0);
        if (n < 0 || static_cast<uint64_t>(n) > DOCX_MAX_ENTRIES)
            throw DocumentError(path_ + ": the written DOCX cannot be checked (entries)");
        for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(n); ++i) {
            const char* name = zip_get_name(z, i, ZIP_FL_ENC_RAW);
            if (!name) throw DocumentError(path_ + ": the written DOCX cannot be checked");
            const std::string part = prefix + name;
            std::string bytes = read(z, i, part);
            if (is_zip(bytes) && depth < MAX_PACKAGE_DEPTH) {
                nested(std::move(bytes), part + "!/", depth + 1);
                continue;
            }
            const std::string_view lower_name = name;
            const bool xml = lower_name.ends_with(".xml") || lower_name.ends_with(".rels") ||
                             lower_name.ends_with(".XML") || lower_name.ends_with(".RELS");
            search(part, nfkc(xml ? searchable_text(bytes) : from_utf8(bytes)));
        }
    }

    // The source buffer neither copies nor frees the data, so `bytes` is held by value here and
    // must outlive the archive.
    void nested(std::string bytes, const std::string& prefix, int depth) {
        zip_error_t error;
        zip_error_init(&error);
        zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
        zip_t* z = src ? zip_open_from_source(src, ZIP_RDONLY, &error) : nullptr;
        zip_error_fini(&error);
        if (!z) {
            // libzip takes over the source only when opening succeeds; after a failure it must be
            // freed here.
            if (src) zip_source_free(src);
            // Not a readable archive after all: its bytes are what a reader gets.
            search(prefix.substr(0, prefix.size() - 2), nfkc(from_utf8(bytes)));
            return;
        }
        try {
            archive(z, prefix, depth);
        } catch (...) {
            zip_discard(z);
            throw;
        }
        zip_discard(z);
    }

    // Counts the bytes as they are decompressed, not by the size the entry declares. The total
    // runs on through nested packages, so an embedded package counts once as an entry and again
    // through its contents.
    std::string read(zip_t* z, zip_uint64_t index, const std::string& part) {
        zip_file_t* f = zip_fopen_index(z, index, 0);
        if (!f) throw DocumentError(path_ + ": the written DOCX cannot be checked (" + part + ")");
        std::string out;
        char buf[65536];
        zip_int64_t got;
        while ((got = zip_fread(f, buf, sizeof buf)) > 0) {
            total_ += static_cast<uint64_t>(got);
            if (out.size() + got > DOCX_MAX_PART_BYTES || total_ > DOCX_MAX_TOTAL_BYTES) {
                zip_fclose(f);
                throw DocumentError(path_ + ": the written DOCX is too large to be checked");
            }
            out.append(buf, static_cast<size_t>(got));
        }
        zip_fclose(f);
        // The loop ends on 0 at the end of the data and on a negative value after an error.
        // Without this test a partly read entry would be searched as if complete.
        if (got < 0)
            throw DocumentError(path_ + ": the written DOCX cannot be checked (" + part + ")");
        return out;
    }

    // The text must arrive normalized, because the spans index into it and the matched piece is
    // the key for the type.
    void search(const std::string& part, const std::u32string& text) {
        std::vector<std::string> types;
        for (const Span& s : matcher_->find_all(text)) {
            const auto it = types_.find(text.substr(s.start, s.end - s.start));
            // A match without a known type is listed under an empty one, so its part is still
            // reported.
            const std::string& type = it == types_.end() ? std::string() : it->second;
            if (std::find(types.begin(), types.end(), type) == types.end()) types.push_back(type);
        }
        if (!types.empty()) found_.push_back({part, std::move(types)});
    }

    std::string path_;
    std::unordered_map<std::u32string, std::string> types_;
    std::unique_ptr<DictMatcher> matcher_;
    std::vector<DocxResidual> found_;
    uint64_t total_ = 0;
};

PostCheckResult residual_result(const std::vector<DocxResidual>& residuals) {
    PostCheckResult r;
    for (const DocxResidual& d : residuals)
        r.residuals.push_back({"text", docx_residual_line(d), "error"});
    r.compute_severity();
    return r;
}

// Builds one message over all parts, such as "word/document.xml (A, B); word/footer1.xml (A)".
std::string residual_message(const std::vector<DocxResidual>& residuals) {
    std::string out = "masked terms are still readable in the masked DOCX, so it is not written:";
    for (size_t i = 0; i < residuals.size(); ++i) {
        out += i ? "; " : " ";
        out += residuals[i].part + " (";
        for (size_t k = 0; k < residuals[i].entity_types.size(); ++k)
            out += (k ? ", " : "") + residuals[i].entity_types[k];
        out += ")";
    }
    return out;
}

}  // namespace

std::vector<DocxResidual> find_docx_residuals(const std::string& path,
                                              const std::vector<ResidualTerm>& terms) {
    return Scanner(path, terms).run();
}

std::string docx_residual_line(const DocxResidual& residual) {
    std::string out = std::string(WARNING_RESIDUAL_TERM) + " (" + residual.part + ":";
    for (size_t k = 0; k < residual.entity_types.size(); ++k)
        out += (k ? ", " : " ") + residual.entity_types[k];
    return out + ")";
}

DocxResidualError::DocxResidualError(const std::vector<DocxResidual>& residuals)
    : PostCheckFailedError(residual_result(residuals), residual_message(residuals)) {}

}  // namespace mireval
