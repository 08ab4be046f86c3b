/*
 * Removes from a DOCX package what can identify people, machines or content beside the body text,
 * and reports each kind of removal as a coded note. The entry point runs a fixed sequence of
 * passes over one shared DocxPackage: thumbnail, properties, authors, links, the allowlist and
 * finally the pictures. XML passes change the parsed tree of a part and then mark it edited, while
 * picture passes swap the entry's raw bytes. Relationship, part and content-type removal are
 * shared helpers that keep those three records of a part in step. The picture helpers work on
 * bytes alone, without an image library.
 */
#include "docx_scrub.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>

#include "docx_allowlist.h"
#include "errors.h"
#include "text/utf.h"

namespace mireval {

namespace {

constexpr const char* CONTENT_TYPES = "[Content_Types].xml";

// Folds case byte by byte, for comparing part names, targets and extensions. The cast to unsigned
// char is needed because std::tolower is undefined for negative values, which bytes above 0x7F are
// where char is signed.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Builds the note format used by the counted notes: a code and 3 give "info:docx_people_replaced
// (3)".
std::string with_count(const char* code, size_t n) {
    return std::string(code) + " (" + std::to_string(n) + ")";
}

}  // namespace

// Removes the Override entries of one part. Part names are listed there with a leading slash and
// compared without regard to case, so "word/media/a.png" matches "/Word/media/A.png". Default
// entries, which go by extension, stay because other parts may rely on them. Nothing happens if
// the package has no content-type list.
void drop_content_type(DocxPackage& doc, const std::string& part_name) {
    if (!doc.has_entry(CONTENT_TYPES)) return;
    XmlPart& types = doc.part(CONTENT_TYPES);
    const std::string wanted = lower("/" + part_name);
    // Matches are collected first and removed afterwards: removing a node inside the loop would
    // invalidate the handle that next_sibling() is called on.
    std::vector<pugi::xml_node> gone;
    for (pugi::xml_node n = types.xml.document_element().first_child(); n; n = n.next_sibling())
        if (docx_local_name(n.name()) == "Override" &&
            lower(n.attribute("PartName").value()) == wanted)
            gone.push_back(n);
    for (pugi::xml_node n : gone) n.parent().remove_child(n);
    // Marked only after a real removal, so that an unchanged list is still copied as it was.
    if (!gone.empty()) doc.mark_edited(types);
}

// Removes one relationship and then the markup in the source part that refers to its id, since an
// id without a relationship would leave the document inconsistent. Hyperlinks lose their target
// but keep their text; any other referring element is taken out, with a placeholder if it sits in
// a run.
void drop_relationship(DocxPackage& doc, const std::string& source, const DocxRelationship& rel) {
    XmlPart& rels = doc.part(docx_rels_name(source));
    rel.node.parent().remove_child(rel.node);
    doc.mark_edited(rels);
    // An empty source stands for the package itself, which has no markup to tidy up. The same
    // holds for a source part that is absent or already removed.
    if (source.empty() || !doc.has_entry(source) || doc.is_removed(source)) return;
    XmlPart& part = doc.part(source);
    struct Finder : pugi::xml_tree_walker {
        std::string id;
        // Hits are only recorded during the walk; changing the tree under traverse() would upset
        // its position.
        std::vector<std::pair<pugi::xml_node, pugi::xml_attribute>> hits;
        bool for_each(pugi::xml_node& n) override {
            if (n.type() != pugi::node_element) return true;
            for (pugi::xml_attribute a : n.attributes()) {
                const std::string_view name = a.name();
                if (name.starts_with("xmlns")) continue;
                // Relationship references live in the relationships namespace
                // (r:id, r:embed, r:link, r:dm ...), whatever the prefix.
                if (name.find(':') == std::string_view::npos) continue;
                if (id == a.value()) hits.emplace_back(n, a);
            }
            return true;
        }
    } finder;
    finder.id = rel.id;
    part.xml.traverse(finder);
    const WordNames& w = part.w;
    std::vector<pugi::xml_node> gone;
    for (auto& [node, attr] : finder.hits) {
        // The hyperlink element stays because the visible text runs are its children. Its tooltip
        // goes with the target, as it may repeat the address.
        if (w.is(node, "hyperlink")) {
            node.remove_attribute(attr);
            for (pugi::xml_attribute a = node.first_attribute(); a;) {
                // The next attribute is fetched before the removal, which invalidates the current
                // handle.
                pugi::xml_attribute next = a.next_attribute();
                if (docx_local_name(a.name()) == "tooltip") node.remove_attribute(a);
                a = next;
            }
            continue;
        }
        // Climbs from the referring element to the direct child of the enclosing run, so that the
        // whole object goes and not just an inner element. For a picture whose id sits on a:blip,
        // this ends at the w:drawing below w:r.
        pugi::xml_node object = node;
        while (object.parent() && !w.is(object.parent(), "r")) object = object.parent();
        if (object.parent()) {
            // A reader would show an empty frame or complain of a broken
            // object; the reader of the masked copy sees that one was removed.
            pugi::xml_node run = object.parent();
            pugi::xml_node t = run.insert_child_before(w.name("t").c_str(), object);
            t.append_child(pugi::node_pcdata).set_value(DOCX_OBJECT_PLACEHOLDER);
            gone.push_back(object);
        } else {
            // No run encloses the reference, so there is no place for placeholder text and only
            // the referring element goes.
            gone.push_back(node);
        }
    }
    for (pugi::xml_node n : gone)
        if (n.parent()) n.parent().remove_child(n);
    doc.mark_edited(part);
}

// Removes a part with all that describes it: the relationship that leads to it, the entry, its own
// relationship file if there is one, and its content-type override. Leaving one of these behind
// would make the package name a part it no longer holds, or hold relationships of a missing part.
void drop_part(DocxPackage& doc, const std::string& source, const DocxRelationship& rel,
               const std::string& part_name) {
    drop_relationship(doc, source, rel);
    doc.remove_entry(part_name);
    const std::string own_rels = docx_rels_name(part_name);
    if (doc.has_entry(own_rels)) doc.remove_entry(own_rels);
    drop_content_type(doc, part_name);
}

namespace {

// A target that names a file on this machine or a share rather than a web or
// mail address.
bool is_local_target(std::string_view target) {
    const std::string t = lower(target);
    if (t.starts_with("file:") || t.starts_with("\\\\") || t.starts_with("//") ||
        t.starts_with("/") || t.starts_with("\\"))
        return true;
    // The drive letter has to be tested before the search for a scheme, since the colon of "c:"
    // would otherwise pass as the end of one.
    if (t.size() >= 2 && std::isalpha(static_cast<unsigned char>(t[0])) && t[1] == ':') return true;
    // No scheme at all: a relative path.
    const size_t colon = t.find(':');
    return colon == std::string::npos;
}

std::vector<std::string> rels_entries(const DocxPackage& doc) {
    std::vector<std::string> out;
    for (const std::string& name : doc.entry_names())
        if (name.ends_with(".rels") && !doc.is_removed(name)) out.push_back(name);
    return out;
}

// Drops the external relationships whose ids are listed for their part. Ids are unique only within
// one part's relationships, so the lookup goes by part and id together. Internal relationships
// with a listed id are left alone.
size_t drop_masked_links(DocxPackage& doc, const MaskedLinks& links) {
    size_t n = 0;
    for (const auto& [part, ids] : links)
        for (const DocxRelationship& rel : doc.relationships(part))
            if (rel.external && ids.count(rel.id)) {
                drop_relationship(doc, part, rel);
                ++n;
            }
    return n;
}

// Goes through every relationship file still in the package, not just that of the main document,
// so links in headers, footers or notes are covered too. Internal relationships are skipped
// because their targets are normally relative paths, which is_local_target would take for local
// files.
size_t drop_local_links(DocxPackage& doc) {
    size_t n = 0;
    for (const std::string& rels : rels_entries(doc)) {
        const std::optional<std::string> source = docx_rels_source(rels);
        if (!source) continue;
        for (const DocxRelationship& rel : doc.relationships(*source))
            if (rel.external && is_local_target(rel.target)) {
                drop_relationship(doc, *source, rel);
                ++n;
            }
    }
    return n;
}

// The package-level relationship of one kind and the part it names.
std::vector<std::pair<DocxRelationship, std::string>> package_parts(DocxPackage& doc,
                                                                    std::string_view kind) {
    std::vector<std::pair<DocxRelationship, std::string>> out;
    for (const DocxRelationship& rel : doc.relationships("")) {
        if (rel.external || docx_relationship_kind(rel.type) != kind) continue;
        if (auto target = docx_resolve_target("", rel.target); target && doc.has_entry(*target))
            out.emplace_back(rel, *target);
    }
    return out;
}

// Looks at direct children only and ignores the namespace prefix, so "title" finds dc:title.
// Returns an empty node if there is none; clear_text accepts that as nothing to do.
pugi::xml_node child_by_local(pugi::xml_node parent, std::string_view local) {
    for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element && docx_local_name(c.name()) == local) return c;
    return {};
}

// Returns true only if there was text to remove, so absent and already empty elements do not raise
// the counts in the notes. The element itself stays.
bool clear_text(pugi::xml_node element) {
    if (!element || xml_node_text(element).empty()) return false;
    while (element.first_child()) element.remove_child(element.first_child());
    return true;
}

// Replaces all children by a single text node, so text that was split over several nodes leaves
// nothing behind.
void set_text(pugi::xml_node element, std::u32string_view text) {
    while (element.first_child()) element.remove_child(element.first_child());
    element.append_child(pugi::node_pcdata).set_value(to_utf8(text).c_str());
}

// Shared by docx_core_texts, which hands these texts out, and scrub_properties, which writes the
// new ones back under the same names. A name added here takes effect in both.
constexpr std::string_view CORE_TEXTS[] = {"title", "subject", "keywords", "description",
                                           "category"};

// Creator, last-modified-by, manager and company are cleared; masked texts
// of the core properties written; custom properties dropped.
void scrub_properties(DocxPackage& doc, const DocxRewriteOptions& options,
                      std::vector<std::string>& notes) {
    size_t cleared = 0, masked = 0, app_dropped = 0;
    std::map<std::u32string, std::u32string> retitled;
    for (const auto& [rel, name] : package_parts(doc, "core-properties")) {
        XmlPart& core = doc.part(name);
        const pugi::xml_node root = core.xml.document_element();
        for (const char* local : {"creator", "lastModifiedBy"})
            if (clear_text(child_by_local(root, local))) ++cleared;
        for (std::string_view local : CORE_TEXTS) {
            const auto it = options.property_texts.find(std::string(local));
            pugi::xml_node e = child_by_local(root, local);
            // A property without a new text, or without an element in the part, is passed over; no
            // element is created. An identical text is not written or counted either.
            if (it == options.property_texts.end() || !e || xml_node_text(e) == it->second)
                continue;
            // The old title must be recorded before set_text overwrites it, as it is the key by
            // which copies in the extended properties are found.
            if (local == "title") retitled[xml_node_text(e)] = it->second;
            set_text(e, it->second);
            ++masked;
        }
        if (cleared || masked) doc.mark_edited(core);
    }
    for (const auto& [rel, name] : package_parts(doc, "extended-properties")) {
        XmlPart& app = doc.part(name);
        const pugi::xml_node root = app.xml.document_element();
        size_t here = 0;
        for (const char* local : {"Manager", "Company"})
            if (clear_text(child_by_local(root, local))) ++here;
        // The title is repeated among the titles of parts.
        struct Titles : pugi::xml_tree_walker {
            const std::map<std::u32string, std::u32string>* retitled;
            size_t changed = 0;
            bool for_each(pugi::xml_node& n) override {
                if (n.type() != pugi::node_element || docx_local_name(n.name()) != "lpstr")
                    return true;
                const auto it = retitled->find(xml_node_text(n));
                if (it != retitled->end()) {
                    set_text(n, it->second);
                    ++changed;
                }
                return true;
            }
        } titles;
        titles.retitled = &retitled;
        // The walk needs a non-const handle, hence the copy of `root`; both refer to the same
        // node.
        if (!retitled.empty()) pugi::xml_node(root).traverse(titles);
        here += titles.changed;
        cleared += here;
        // What is left holds counts and the application's name; lists of
        // links, headings and titles, the link base and the template go.
        static constexpr std::string_view kept[] = {"TotalTime",   "Pages",
                                                    "Words",       "Characters",
                                                    "Application", "DocSecurity",
                                                    "Lines",       "Paragraphs",
                                                    "ScaleCrop",   "LinksUpToDate",
                                                    "SharedDoc",   "HyperlinksChanged",
                                                    "AppVersion",  "CharactersWithSpaces"};
        // A keep list rather than a drop list, so an element with a name not foreseen here goes.
        // Manager and Company are exempt because they were emptied above and counted as cleared;
        // removing them here would count them a second time as dropped.
        std::vector<pugi::xml_node> gone;
        for (pugi::xml_node c = root.first_child(); c; c = c.next_sibling())
            if (c.type() == pugi::node_element &&
                std::find(std::begin(kept), std::end(kept), docx_local_name(c.name())) ==
                    std::end(kept) &&
                !(std::string_view(docx_local_name(c.name())) == "Manager" ||
                  std::string_view(docx_local_name(c.name())) == "Company"))
                gone.push_back(c);
        for (pugi::xml_node c : gone) c.parent().remove_child(c);
        app_dropped += gone.size();
        if (here || !gone.empty()) doc.mark_edited(app);
    }
    size_t custom = 0;
    for (const auto& [rel, name] : package_parts(doc, "custom-properties")) {
        XmlPart& part = doc.part(name);
        // Counted before drop_part, while the part can still be read. The note gives the number of
        // properties, not of parts.
        for (pugi::xml_node c = part.xml.document_element().first_child(); c; c = c.next_sibling())
            if (c.type() == pugi::node_element) ++custom;
        drop_part(doc, "", rel, name);
    }
    if (cleared) notes.push_back(with_count("info:docx_properties_cleared", cleared));
    if (masked) notes.push_back(with_count("info:docx_properties_masked", masked));
    if (custom) notes.push_back(with_count("info:docx_custom_properties_dropped", custom));
    if (app_dropped) notes.push_back(with_count("info:docx_app_properties_dropped", app_dropped));
}

// Parts of the main document's own relationships that are XML (styles,
// numbering, people, comments ...), the main part first.
std::vector<std::string> word_xml_parts(DocxPackage& doc) {
    const std::string main = doc.main_part_name();
    std::vector<std::string> out{main};
    for (const DocxRelationship& rel : doc.relationships(main)) {
        if (rel.external) continue;
        const auto target = docx_resolve_target(main, rel.target);
        if (!target || !doc.has_entry(*target) || !lower(*target).ends_with(".xml")) continue;
        if (std::find(out.begin(), out.end(), *target) == out.end()) out.push_back(*target);
    }
    return out;
}

// Every author of comments, tracked changes and the people part gets one
// neutral name; comment initials one neutral value; account details of the
// people part go.
void scrub_authors(DocxPackage& doc, std::vector<std::string>& notes) {
    // Sets, so the notes count distinct names: three comments by one author and one by another
    // give 2. Someone who both commented and made tracked changes is counted in each of the two
    // sets.
    std::set<std::string> comment_authors, revision_authors, people;
    for (const std::string& name : word_xml_parts(doc)) {
        XmlPart* part = nullptr;
        try {
            part = &doc.part(name);
        } catch (const DocumentError&) {
            continue;  // not XML after all (e.g. a picture named .xml); copied as it is
        }
        struct Walker : pugi::xml_tree_walker {
            std::set<std::string>*comments, *revisions, *people;
            std::vector<pugi::xml_node> presence;
            bool changed = false;
            bool for_each(pugi::xml_node& n) override {
                if (n.type() != pugi::node_element) return true;
                const std::string_view local = docx_local_name(n.name());
                if (local == "presenceInfo") {
                    // Account details are only collected here and removed after the walk, because
                    // the walker still stands on this node.
                    presence.push_back(n);
                    return true;
                }
                for (pugi::xml_attribute a : n.attributes()) {
                    const std::string_view attr = docx_local_name(a.name());
                    // Values that are already neutral are neither counted nor rewritten, so a
                    // second pass over the result reports no authors.
                    if (attr == "author" && std::string_view(a.value()) != DOCX_NEUTRAL_AUTHOR) {
                        // The element decides which count a name goes to: `comment`, `person`, or
                        // else a tracked change, since insertions, deletions and format changes
                        // carry the same attribute under many element names.
                        auto* into = local == "comment"  ? comments
                                     : local == "person" ? people
                                                         : revisions;
                        into->insert(a.value());
                        a.set_value(DOCX_NEUTRAL_AUTHOR);
                        changed = true;
                    } else if (attr == "initials" &&
                               std::string_view(a.value()) != DOCX_NEUTRAL_INITIALS) {
                        a.set_value(DOCX_NEUTRAL_INITIALS);
                        changed = true;
                    }
                }
                return true;
            }
        } walker;
        walker.comments = &comment_authors;
        walker.revisions = &revision_authors;
        walker.people = &people;
        part->xml.traverse(walker);
        for (pugi::xml_node n : walker.presence) n.parent().remove_child(n);
        if (walker.changed || !walker.presence.empty()) doc.mark_edited(*part);
    }
    if (!comment_authors.empty())
        notes.push_back(with_count("info:docx_comment_authors_replaced", comment_authors.size()));
    if (!revision_authors.empty())
        notes.push_back(with_count("info:docx_revision_authors_replaced", revision_authors.size()));
    if (!people.empty()) notes.push_back(with_count("info:docx_people_replaced", people.size()));
}

// --- grey pictures -------------------------------------------------------------

uint32_t be32(const std::string& b, size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) << 24 |
           static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 8 |
           static_cast<uint8_t>(b[at + 3]);
}
uint16_t be16(const std::string& b, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) << 8 |
                                 static_cast<uint8_t>(b[at + 1]));
}

// Reads width and height from the header alone, without decoding the picture. Returns nothing for
// other formats, for data that is too short and for a JPEG without a frame header.
std::optional<std::pair<uint32_t, uint32_t>> picture_size(const std::string& b) {
    // In a PNG the 8-byte signature is followed by the IHDR chunk, with 4 bytes of length and 4 of
    // type, so the width starts at 8 + 4 + 4 = 16 and the height at 20.
    if (b.size() >= 24 && b.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0)
        return std::make_pair(be32(b, 16), be32(b, 20));
    if (b.size() >= 10 && (b.compare(0, 6, "GIF87a") == 0 || b.compare(0, 6, "GIF89a") == 0))
        return std::make_pair(
            static_cast<uint32_t>(static_cast<uint8_t>(b[6]) | static_cast<uint8_t>(b[7]) << 8),
            static_cast<uint32_t>(static_cast<uint8_t>(b[8]) | static_cast<uint8_t>(b[9]) << 8));
    if (b.size() >= 4 && static_cast<uint8_t>(b[0]) == 0xFF && static_cast<uint8_t>(b[1]) == 0xD8) {
        size_t i = 2;
        // The bound covers the furthest read below, the second byte of the width at i + 8.
        while (i + 9 < b.size()) {
            if (static_cast<uint8_t>(b[i]) != 0xFF) return std::nullopt;
            const uint8_t marker = static_cast<uint8_t>(b[i + 1]);
            // A marker may be preceded by any number of 0xFF fill bytes; stepping by one lands on
            // the last of them.
            if (marker == 0xFF) {
                ++i;
                continue;
            }
            // Frame headers lie in 0xC0 to 0xCF, except for C4, C8 and CC, which are Huffman
            // tables, a reserved code and arithmetic coding settings.
            const bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
                             marker != 0xCC;
            // After the marker come 2 bytes of length and 1 of precision, then height at i + 5 and
            // width at i + 7. They are swapped here to return width first.
            if (sof) return std::make_pair<uint32_t, uint32_t>(be16(b, i + 7), be16(b, i + 5));
            // The stored length includes its own two bytes but not the marker. A first segment at
            // 2 with length 16 leads to 2 + 2 + 16 = 20.
            i += 2 + be16(b, i + 2);
        }
    }
    return std::nullopt;
}

// The CRC-32 that PNG requires, over data from `from` to the end. The table is built once, on the
// first call.
uint32_t crc32_of(const std::string& data, size_t from) {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = from; i < data.size(); ++i)
        c = table[(c ^ static_cast<uint8_t>(data[i])) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// Writes the highest byte first, the order PNG uses for lengths, sizes and checksums and zlib for
// its closing checksum.
void put32(std::string& out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xFF));
}

// The CRC covers type and data but not the length, so `start` is taken after the length is
// written. An empty IEND chunk gives the well-known CRC AE 42 60 82.
void png_chunk(std::string& out, const char* type, const std::string& data) {
    put32(out, static_cast<uint32_t>(data.size()));
    const size_t start = out.size();
    out += type;
    out += data;
    put32(out, crc32_of(out, start));
}

// An 8-bit grey PNG; its image data is one zlib stream of stored blocks, so
// no compressor is needed (the package deflates the entry anyway).
std::string grey_png(uint32_t width, uint32_t height) {
    std::string raw;
    raw.reserve(static_cast<size_t>(width + 1) * height);
    for (uint32_t y = 0; y < height; ++y) {
        // Each row starts with a filter byte; 0 means that the pixel values follow as they are.
        raw.push_back('\0');
        raw.append(width, static_cast<char>(0xC0));
    }
    std::string z = "\x78\x01";
    // Adler-32 of the uncompressed data, which ends the zlib stream. For a 2 x 1 picture the raw
    // bytes are 00 C0 C0, so a goes 1, 193, 385 and b goes 1, 194, 579, giving 02 43 01 81.
    uint32_t a = 1, b = 0;
    for (unsigned char c : raw) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    // A stored block holds at most 65535 bytes, as its length field has 16 bits. 100000 raw bytes
    // become blocks of 65535 and 34465, and only the second has the final flag.
    for (size_t at = 0; at < raw.size() || at == 0; at += 65535) {
        const size_t n = std::min<size_t>(65535, raw.size() - at);
        z.push_back(at + n >= raw.size() ? '\x01' : '\x00');
        z.push_back(static_cast<char>(n & 0xFF));
        z.push_back(static_cast<char>(n >> 8));
        // The length is repeated with its bits inverted, which a decoder checks: 3 bytes give 03
        // 00 FC FF.
        z.push_back(static_cast<char>(~n & 0xFF));
        z.push_back(static_cast<char>((~n >> 8) & 0xFF));
        z.append(raw, at, n);
        if (raw.empty()) break;
    }
    put32(z, b << 16 | a);
    std::string png = "\x89PNG\r\n\x1a\n";
    std::string ihdr;
    put32(ihdr, width);
    put32(ihdr, height);
    // Bit depth 8 and colour type 0 (grey), then compression, filter and interlace at 0. The
    // explicit length is needed because a plain C string would end at the first zero byte.
    ihdr += std::string("\x08\x00\x00\x00\x00", 5);
    png_chunk(png, "IHDR", ihdr);
    png_chunk(png, "IDAT", z);
    png_chunk(png, "IEND", "");
    return png;
}

// PNG chunks that draw the picture; text, EXIF, time and colour-profile
// chunks (whose names are free text) go.
constexpr std::string_view PNG_PIXEL_CHUNKS[] = {"IHDR", "PLTE", "IDAT", "IEND", "tRNS",
                                                 "gAMA", "cHRM", "sRGB", "sBIT", "pHYs",
                                                 "bKGD", "hIST", "acTL", "fcTL", "fdAT"};

// Copies the kept chunks byte for byte, so their CRCs remain valid without being recomputed. Bytes
// after IEND are not copied.
std::string strip_png(const std::string& b) {
    std::string out = b.substr(0, 8);
    size_t i = 8;
    while (i + 12 <= b.size()) {
        // 64 bits wide, so that adding 12 to a length near 2^32 cannot wrap around and pass the
        // bounds check.
        const uint64_t len = be32(b, i);
        if (i + 12 + len > b.size()) break;  // a cut chunk: what follows is not a picture
        const std::string_view type(b.data() + i + 4, 4);
        const bool keep = std::find(std::begin(PNG_PIXEL_CHUNKS), std::end(PNG_PIXEL_CHUNKS),
                                    type) != std::end(PNG_PIXEL_CHUNKS);
        if (keep) out.append(b, i, 12 + len);
        // Length, type and CRC take 12 bytes beside the data. IHDR at 8 with 13 data bytes is 25
        // bytes long, so the next chunk starts at 33.
        i += 12 + len;
        if (type == "IEND") break;
    }
    return out;
}

// JPEG segments up to the image data: JFIF (APP0) and Adobe (APP14) stay,
// the other application segments (EXIF, XMP, IPTC, ICC ...) and comments go;
// nothing after the end of the image is kept.
std::string strip_jpeg(const std::string& b) {
    std::string out = b.substr(0, 2);
    size_t i = 2;
    while (i + 4 <= b.size()) {
        if (static_cast<uint8_t>(b[i]) != 0xFF) return out;
        const uint8_t marker = static_cast<uint8_t>(b[i + 1]);
        if (marker == 0xFF) {
            ++i;
            continue;
        }
        // These markers stand alone without a length field; reading one would take the following
        // bytes for a length and lose the position.
        if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            out.append(b, i, 2);
            i += 2;
            continue;
        }
        if (marker == 0xD9) return out + "\xFF\xD9";
        const size_t len = be16(b, i + 2);
        // A length below 2 cannot cover its own field, and one beyond the data means the file is
        // cut; copying stops there.
        if (len < 2 || i + 2 + len > b.size()) return out;
        // APP0 is kept only if it is really JFIF, since the same marker can carry other data such
        // as a JFXX thumbnail. The explicit length 5 brings the closing zero byte of the
        // identifier into the comparison.
        const bool text = marker == 0xFE || (marker >= 0xE1 && marker <= 0xEF && marker != 0xEE) ||
                          (marker == 0xE0 && b.compare(i + 4, 5, std::string("JFIF\0", 5)) != 0);
        if (!text) out.append(b, i, 2 + len);
        i += 2 + len;
        // The image data after a scan header has no length, so it is copied up to the end marker.
        // Later scans of a progressive picture and the tables between them fall into this range.
        // If the end marker is missing, everything left is copied.
        if (marker == 0xDA) {
            // Entropy-coded data holds no 0xFF 0xD9 other than the end of image.
            size_t end = i;
            while (end + 1 < b.size() && !(static_cast<uint8_t>(b[end]) == 0xFF &&
                                           static_cast<uint8_t>(b[end + 1]) == 0xD9))
                ++end;
            out.append(b, i, std::min(end + 2, b.size()) - i);
            return out;
        }
    }
    return out;
}

// Pictures larger than this are not redrawn (the grey copy is kept in memory).
constexpr uint64_t MAX_GREY_PIXELS = 64ull * 1024 * 1024;

// Either strips metadata or replaces the pictures, not both, since a newly drawn picture has no
// metadata.
void scrub_images(DocxPackage& doc, bool replace, std::vector<std::string>& notes) {
    const std::vector<std::string> media = docx_media_entries(doc);
    if (media.empty()) return;
    size_t replaced = 0, stripped = 0;
    if (!replace) {
        for (const std::string& name : media)
            if (auto clean = docx_strip_picture_metadata(doc.read_entry(name))) {
                doc.replace_entry(name, std::move(*clean));
                ++stripped;
            }
        if (stripped) notes.push_back(with_count("info:docx_image_metadata_removed", stripped));
    }
    if (replace) {
        for (const std::string& name : media) {
            const std::string grey = docx_grey_picture(doc.read_entry(name));
            // Unknown format, unreadable size or too many pixels: the original stays and counts
            // towards the warning below.
            if (grey.empty()) continue;
            doc.replace_entry(name, grey);
            // The picture keeps its name; its content type says what it holds now.
            if (doc.has_entry(CONTENT_TYPES)) {
                // The old override goes first, so that the part does not end up with two. The new
                // one is needed even without an old one, because a .jpeg name would otherwise take
                // the type of its extension while the bytes are PNG.
                drop_content_type(doc, name);
                XmlPart& types = doc.part(CONTENT_TYPES);
                pugi::xml_node o = types.xml.document_element().append_child("Override");
                o.append_attribute("PartName") = ("/" + name).c_str();
                o.append_attribute("ContentType") = "image/png";
                doc.mark_edited(types);
            }
            ++replaced;
        }
        if (replaced) notes.push_back(with_count("info:docx_images_replaced", replaced));
    }
    // Counts the pictures whose content is still there. With 5 pictures of which 3 were redrawn it
    // reports 2; without replacement it reports all 5, since stripping metadata does not examine
    // what a picture shows.
    if (replaced < media.size())
        notes.push_back(with_count("warning:docx_images_not_inspected", media.size() - replaced));
}

}  // namespace

std::string docx_grey_png(uint32_t width, uint32_t height) { return grey_png(width, height); }

// Returns an empty string if no grey copy can be made. One factor is widened to 64 bits before
// multiplying, as the product of two 32-bit sizes could wrap around and slip under the limit.
std::string docx_grey_picture(const std::string& bytes) {
    const auto size = picture_size(bytes);
    if (!size || size->first == 0 || size->second == 0 ||
        static_cast<uint64_t>(size->first) * size->second > MAX_GREY_PIXELS)
        return {};
    return grey_png(size->first, size->second);
}

// Recognises the format by its first bytes, not by the entry name. Returns a value only if the
// result differs from the input, so callers can take a value as "changed".
std::optional<std::string> docx_strip_picture_metadata(const std::string& bytes) {
    std::string out;
    if (bytes.size() >= 8 && bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0)
        out = strip_png(bytes);
    else if (bytes.size() >= 2 && static_cast<uint8_t>(bytes[0]) == 0xFF &&
             static_cast<uint8_t>(bytes[1]) == 0xD8)
        out = strip_jpeg(bytes);
    else
        return std::nullopt;
    if (out == bytes) return std::nullopt;
    return out;
}

// Leaves out directory entries and entries already removed, so pictures dropped by earlier passes
// are neither read nor counted.
std::vector<std::string> docx_media_entries(const DocxPackage& document) {
    std::vector<std::string> out;
    for (const std::string& name : document.entry_names())
        if (lower(name).starts_with("word/media/") && !name.ends_with("/") &&
            !document.is_removed(name))
            out.push_back(name);
    return out;
}

// Gives name and text of the core properties that are present and not empty. The names are the
// keys that DocxRewriteOptions::property_texts expects for the masked texts.
std::vector<std::pair<std::string, std::u32string>> docx_core_texts(DocxPackage& document) {
    std::vector<std::pair<std::string, std::u32string>> out;
    for (const auto& [rel, name] : package_parts(document, "core-properties")) {
        const pugi::xml_node root = document.part(name).xml.document_element();
        for (std::string_view local : CORE_TEXTS)
            if (pugi::xml_node e = child_by_local(root, local)) {
                std::u32string text = xml_node_text(e);
                if (!text.empty()) out.emplace_back(std::string(local), std::move(text));
            }
    }
    return out;
}

std::vector<std::string> scrub_docx_package(DocxPackage& document, const MaskedLinks& links,
                                            const DocxRewriteOptions& options) {
    std::vector<std::string> notes;
    for (const auto& [rel, name] : package_parts(document, "thumbnail")) {
        drop_part(document, "", rel, name);
        notes.emplace_back("info:docx_thumbnail_removed");
    }
    // Keeping the properties also means that property_texts is not applied. Author names in
    // comments and tracked changes are replaced in either case.
    if (!options.keep_properties) scrub_properties(document, options, notes);
    scrub_authors(document, notes);
    if (const size_t n = drop_local_links(document))
        notes.push_back(with_count("info:docx_local_links_removed", n));
    if (const size_t n = drop_masked_links(document, links))
        notes.push_back(with_count("info:docx_link_targets_removed", n));
    for (auto& note : apply_docx_allowlist(document, options.embedded_documents))
        notes.push_back(std::move(note));
    // Runs after the allowlist pass, so that only pictures still in the package are processed and
    // counted in the warning.
    scrub_images(document, options.replace_images, notes);
    return notes;
}

}  // namespace mireval
