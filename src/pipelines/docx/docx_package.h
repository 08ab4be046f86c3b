// A small DOCX document model on libzip and pugixml: the package (zip entries,
// XML parts parsed on demand), sections with their default header and footer,
// the body's paragraphs and tables, rows, cells and runs with their text.
//
// Contract:
// - open() checks the whole package before anything is read: a zip archive,
//   at most DOCX_MAX_ENTRIES entries, safe and unique entry names, no entry
//   declaring more than DOCX_MAX_PART_BYTES, no encryption, and a parseable
//   main part with a body: the part the package's officeDocument
//   relationship names (word/document.xml when there is none). Reading a
//   part also stops past the caps whatever the archive declares, and a part
//   nested deeper than 256 levels is refused. Every failure is one
//   DocumentError naming the file.
// - Only parts marked edited are serialised again on save(); every other
//   entry is copied as its compressed bytes, in the source order, with
//   [Content_Types].xml first, after its CRC and declared size have been
//   checked (a damaged entry fails the save). Two entry names that OPC takes
//   for one part (case, "./", "//", "\\") make open() fail. save() writes a
//   temporary file beside the destination and renames it, so a failed save
//   leaves no output file.
// - Block-level content controls and custom XML (w:sdt/w:sdtContent,
//   w:customXml) are transparent: their paragraphs, tables, rows and cells
//   count as if they stood in their container. Runs of a paragraph include
//   those inside hyperlinks, tracked insertions and moves to, smart tags,
//   content controls, custom XML, simple fields and bidi containers, and the
//   runs of a ruby's base text right after the run holding the ruby; runs of
//   tracked deletions (whose text is not visible) do not count.
// - A run's text is its w:t characters, "\t" for w:tab and "\n" for w:br and
//   w:cr. Writing a run's text changes only the text children that differ, so
//   properties, drawings, field characters and untouched breaks stay.
#pragma once

#include <pugixml.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct zip;

namespace mireval {

inline constexpr uint64_t DOCX_MAX_PART_BYTES = 256ull * 1024 * 1024;
inline constexpr uint64_t DOCX_MAX_ENTRIES = 10000;
// Everything decompressed from one package, over all parts read.
inline constexpr uint64_t DOCX_MAX_TOTAL_BYTES = 1024ull * 1024 * 1024;

inline constexpr const char* DOCX_MAIN_PART = "word/document.xml";

// Qualified names of the WordprocessingML elements in one XML part, whatever
// prefix the part binds the namespace to.
class WordNames {
  public:
    WordNames() = default;
    explicit WordNames(pugi::xml_node document_element);
    // An element of the WordprocessingML namespace with this local name.
    bool is(pugi::xml_node node, std::string_view local) const;
    std::string name(std::string_view local) const;
    const std::string& relationship_id() const { return r_id_; }

  private:
    std::string w_ = "w:";
    std::string r_id_ = "r:id";
};

// One parsed XML part of the package.
struct XmlPart {
    std::string name;
    pugi::xml_document xml;
    WordNames w;
    bool edited = false;
};

class DocxRun {
  public:
    DocxRun() = default;
    DocxRun(pugi::xml_node node, const WordNames* w) : node_(node), w_(w) {}
    explicit operator bool() const { return !node_.empty(); }
    pugi::xml_node node() const { return node_; }
    const WordNames& names() const { return *w_; }

    std::u32string text() const;
    // Replaces the text by `text`: tabs become w:tab, line feeds w:br,
    // characters that XML cannot carry are dropped.
    void set_text(std::u32string_view text) const;
    // The w:rPr element (empty when the run has none).
    pugi::xml_node properties() const;
    // A copy of the run element with all its properties, inserted right
    // after it in the same parent.
    DocxRun copy_after() const;
    // Content from character `offset` on (text and the non-text children
    // standing there) is removed, or everything before it.
    void truncate_from(size_t offset) const;
    void truncate_before(size_t offset) const;

  private:
    pugi::xml_node node_;
    const WordNames* w_ = nullptr;
};

class DocxParagraph {
  public:
    DocxParagraph() = default;
    DocxParagraph(pugi::xml_node node, const WordNames* w) : node_(node), w_(w) {}
    explicit operator bool() const { return !node_.empty(); }
    pugi::xml_node node() const { return node_; }

    std::vector<DocxRun> runs() const;
    std::u32string text() const;
    // Runs of tracked deletions and moves away (w:del, w:moveFrom), whose
    // text is not visible; their text is read from w:delText and w:t.
    std::vector<DocxRun> deleted_runs() const;
    // Appends one run without properties holding `text` (for a paragraph
    // without runs; paragraph properties and other children stay).
    DocxRun add_run(std::u32string_view text) const;
    // Removes every run and adds one run without properties holding `text`.
    void set_text(std::u32string_view text) const;

  private:
    pugi::xml_node node_;
    const WordNames* w_ = nullptr;
};

class DocxCell {
  public:
    DocxCell() = default;
    DocxCell(pugi::xml_node node, const WordNames* w) : node_(node), w_(w) {}
    pugi::xml_node node() const { return node_; }
    // The cell's own paragraphs (not those of nested tables).
    std::vector<DocxParagraph> paragraphs() const;
    // Paragraph texts joined by line feeds.
    std::u32string text() const;

  private:
    pugi::xml_node node_;
    const WordNames* w_ = nullptr;
};

class DocxRow {
  public:
    DocxRow(pugi::xml_node node, const WordNames* w) : node_(node), w_(w) {}
    pugi::xml_node node() const { return node_; }
    // Each w:tc element once, so a merged cell is listed once.
    std::vector<DocxCell> cells() const;

  private:
    pugi::xml_node node_;
    const WordNames* w_;
};

class DocxTable {
  public:
    DocxTable(pugi::xml_node node, const WordNames* w) : node_(node), w_(w) {}
    pugi::xml_node node() const { return node_; }
    std::vector<DocxRow> rows() const;

  private:
    pugi::xml_node node_;
    const WordNames* w_;
};

// One relationship of a part (or of the package itself).
struct DocxRelationship {
    std::string id;
    std::string type;    // the full type URI
    std::string target;  // as written
    bool external = false;
    pugi::xml_node node;  // the Relationship element in the parsed .rels part
};

// A header or footer part.
struct DocxHeaderFooter {
    XmlPart* part = nullptr;
    pugi::xml_node root;  // w:hdr or w:ftr
    std::vector<DocxParagraph> paragraphs() const;
};

// One section: its w:sectPr element in the main part.
struct DocxSection {
    pugi::xml_node sect_pr;
};

class DocxPackage {
  public:
    // Throws DocumentError (see the contract above).
    static std::shared_ptr<DocxPackage> open(const std::string& path);
    ~DocxPackage();
    DocxPackage(const DocxPackage&) = delete;
    DocxPackage& operator=(const DocxPackage&) = delete;

    const std::string& path() const { return path_; }
    // Entry names in archive order.
    std::vector<std::string> entry_names() const;
    bool has_entry(const std::string& name) const;
    // Decompressed bytes of one entry, within the caps.
    std::string read_entry(const std::string& name);
    // The part parsed (once; later calls return the same object).
    XmlPart& part(const std::string& name);
    XmlPart& main_part() { return *main_; }
    const std::string& main_part_name() const { return main_->name; }

    pugi::xml_node body() const;
    std::vector<DocxSection> sections() const;
    // The section's own default header (footer) part; nullopt when the
    // section has no reference of its own. Throws DocumentError when the
    // reference cannot be resolved or the part cannot be read.
    std::optional<DocxHeaderFooter> default_header(const DocxSection& section);
    std::optional<DocxHeaderFooter> default_footer(const DocxSection& section);
    std::vector<DocxParagraph> body_paragraphs() const;
    // The relationships of a part ("" for the package's), in file order;
    // empty when it has no .rels part. Throws DocumentError when the .rels
    // part cannot be parsed.
    std::vector<DocxRelationship> relationships(const std::string& part_name);
    std::vector<DocxTable> body_tables() const;

    void mark_edited(XmlPart& part) { part.edited = true; }
    // The entry is left out of the saved package.
    void remove_entry(const std::string& name) { removed_.insert(name); }
    bool is_removed(const std::string& name) const { return removed_.count(name) != 0; }
    // The entry is saved with these bytes (deflated) instead of its own.
    void replace_entry(const std::string& name, std::string bytes) {
        replaced_[name] = std::move(bytes);
    }
    void save(const std::string& dst_path);

  private:
    struct Entry {
        std::string name;
        uint64_t index = 0;
        uint64_t size = 0;
        uint16_t comp_method = 0;
        int64_t mtime = 0;
        uint64_t comp_size = 0;
        bool has_size = false;
    };

    DocxPackage() = default;
    std::optional<DocxHeaderFooter> reference(const DocxSection& section, std::string_view kind);
    // Inflates one entry into `sink`, within the caps; the CRC and the
    // declared size are checked at its end. Throws DocumentError.
    void stream_entry(const Entry& e, const std::function<void(const char*, size_t)>& sink);
    std::string resolve_relationship(const std::string& rel_id);
    std::string find_main_part();

    std::string path_;
    zip* archive_ = nullptr;
    std::vector<Entry> entries_;
    std::map<std::string, size_t> by_name_;
    std::map<std::string, std::unique_ptr<XmlPart>> parts_;
    std::set<std::string> removed_;
    std::map<std::string, std::string> replaced_;
    std::optional<std::map<std::string, std::string>> main_rels_;
    XmlPart* main_ = nullptr;
    uint64_t total_read_ = 0;
};

// "word/document.xml" -> "word/_rels/document.xml.rels"; "" (the package
// itself) -> "_rels/.rels".
std::string docx_rels_name(const std::string& part_name);
// The part whose relationships a .rels entry holds ("" for the package's);
// nullopt for a name that is not one of a relationships part.
std::optional<std::string> docx_rels_source(const std::string& rels_name);
// The part an internal target of `source_part` names ("" for the package's
// own relationships); nullopt when it climbs above the root.
std::optional<std::string> docx_resolve_target(const std::string& source_part,
                                               std::string_view target);
// The last segment of a relationship type URI ("header", "hyperlink", ...).
std::string_view docx_relationship_kind(std::string_view type);
// Local name of a qualified XML name.
std::string_view docx_local_name(std::string_view qualified);

// Block-level children of a body, cell, header or row container, looking
// through content controls and custom XML.
std::vector<pugi::xml_node> docx_block_children(pugi::xml_node container, const WordNames& w);

// Unicode text of an element's character data (text and CDATA children).
std::u32string xml_node_text(pugi::xml_node node);

// The serialisation of a node as the saved part would carry it.
std::string xml_to_string(pugi::xml_node node);

}  // namespace mireval
