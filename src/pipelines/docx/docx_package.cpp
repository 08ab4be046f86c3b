/*
 * Opens a DOCX file as a zip archive, parses its parts on demand, gives access to text and
 * structure, and writes the result back. open checks the entries, finds the main part and parses
 * it. After that, part hands out one cached XmlPart per name, and the paragraph, cell and run
 * classes are light handles into its tree that edit it in place. Positions in a run's text are
 * counted in code points and shared by the reading and replacing functions. save writes parts
 * marked as edited and replaced entries anew, and copies the others in compressed form.
 */
#include "docx_package.h"

#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <list>
#include <random>

#include "errors.h"
#include "text/utf.h"

namespace mireval {

namespace fs = std::filesystem;

namespace {

// The transitional and the strict form of the WordprocessingML namespace; a document may use
// either.
constexpr std::string_view W_NAMESPACES[] = {
    "http://schemas.openxmlformats.org/wordprocessingml/2006/main",
    "http://purl.oclc.org/ooxml/wordprocessingml/main",
};
constexpr std::string_view R_NAMESPACES[] = {
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships",
    "http://purl.oclc.org/ooxml/officeDocument/relationships",
};

// Hostile files nest elements without end, and our walks recurse through
// containers. Parts are refused beyond this depth when they are parsed, so the
// walks' own guard (the same depth) never fires on a part that was accepted.
constexpr int MAX_NESTING = 256;

// depth() is 0 for the direct children of the node that is walked. The walk stops at the first
// node beyond the limit, so the result is then 257 and not the true depth, which is enough for the
// comparison in part.
int max_depth(pugi::xml_node root) {
    struct Depth : pugi::xml_tree_walker {
        int deepest = 0;
        bool for_each(pugi::xml_node&) override {
            deepest = std::max(deepest, depth());
            return deepest <= MAX_NESTING;
        }
    } walker;
    root.traverse(walker);
    return walker.deepest;
}

bool one_of(std::string_view value, const std::string_view (&set)[2]) {
    return value == set[0] || value == set[1];
}

// Runs of a tracked deletion carry their text in w:delText (moves away may
// use either form); every other run in w:t.
enum class RunKind { normal, deleted, moved_from };

// The nearest marked ancestor decides: a run in w:del inside w:moveFrom is deleted. The search
// ends at the paragraph, so marks outside it play no part. A run that is not yet attached to the
// tree has no ancestors and counts as normal.
RunKind run_kind(pugi::xml_node run, const WordNames& w) {
    int depth = 0;
    for (pugi::xml_node n = run.parent(); n && !w.is(n, "p") && depth < MAX_NESTING;
         n = n.parent(), ++depth) {
        if (w.is(n, "del")) return RunKind::deleted;
        if (w.is(n, "moveFrom")) return RunKind::moved_from;
    }
    return RunKind::normal;
}

// w:t counts in every run, w:delText only in deleted or moved runs. In a normal run a w:delText is
// treated like a drawing: it has no text and no length.
bool is_char_element(pugi::xml_node n, const WordNames& w, RunKind kind) {
    return w.is(n, "t") || (kind != RunKind::normal && w.is(n, "delText"));
}

// A run moved away is read in both forms but written as w:t.
const char* char_element_name(RunKind kind) { return kind == RunKind::deleted ? "delText" : "t"; }

bool is_text_element(pugi::xml_node n, const WordNames& w, RunKind kind) {
    return is_char_element(n, w, kind) || w.is(n, "tab") || w.is(n, "br") || w.is(n, "cr");
}

// Children that hold paragraph runs of their own, as far as their text is
// visible in the document. Tracked deletions and moves away are not among them.
bool is_run_container(pugi::xml_node n, const WordNames& w) {
    // w:del and w:moveFrom must stay out of this list. collect_runs would otherwise read their
    // text as visible, and the same runs would turn up in the deleted list as well.
    static constexpr std::string_view names[] = {
        "hyperlink",  "ins",       "moveTo",    "smartTag", "sdt",
        "sdtContent", "customXml", "fldSimple", "dir",      "bdo"};
    for (std::string_view name : names)
        if (w.is(n, name)) return true;
    return false;
}

// Lists the runs in document order and goes down into containers. The runs in a ruby's base text
// lie inside another run and come directly after it in the list.
void collect_runs(pugi::xml_node parent, const WordNames& w, std::vector<DocxRun>& out, int depth) {
    if (depth > MAX_NESTING) throw DocumentError("DOCX content is nested too deeply");
    for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling()) {
        if (c.type() != pugi::node_element) continue;
        if (w.is(c, "r")) {
            out.emplace_back(c, &w);
            // The base text of a ruby is read where it stands in the line;
            // its reading is a segment of its own.
            const std::string ruby = w.name("ruby");
            for (pugi::xml_node r = c.child(ruby.c_str()); r; r = r.next_sibling(ruby.c_str()))
                if (pugi::xml_node base = r.child(w.name("rubyBase").c_str()))
                    collect_runs(base, w, out, depth + 1);
        } else if (is_run_container(c, w)) {
            collect_runs(c, w, out, depth + 1);
        }
    }
}

// `inside` becomes true at w:del or w:moveFrom and stays true for everything below, so a deleted
// run within a w:ins is found too. Containers outside a deletion are searched but add no runs. No
// run is listed both here and by collect_runs.
void collect_deleted_runs(pugi::xml_node parent, const WordNames& w, std::vector<DocxRun>& out,
                          bool inside, int depth) {
    if (depth > MAX_NESTING) throw DocumentError("DOCX content is nested too deeply");
    for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling()) {
        if (c.type() != pugi::node_element) continue;
        if (w.is(c, "r")) {
            if (inside) out.emplace_back(c, &w);
        } else if (w.is(c, "del") || w.is(c, "moveFrom")) {
            collect_deleted_runs(c, w, out, true, depth + 1);
        } else if (is_run_container(c, w)) {
            collect_deleted_runs(c, w, out, inside, depth + 1);
        }
    }
}

// Flattens wrappers so that callers see paragraphs, tables and rows as if they stood directly in
// the parent. Of a w:sdt only its w:sdtContent is entered. Other elements, such as properties, are
// passed on as they are, so callers must test the name of each block.
void collect_blocks(pugi::xml_node parent, const WordNames& w, std::vector<pugi::xml_node>& out,
                    int depth) {
    if (depth > MAX_NESTING) throw DocumentError("DOCX content is nested too deeply");
    for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling()) {
        if (c.type() != pugi::node_element) continue;
        if (w.is(c, "sdt")) {
            for (pugi::xml_node s = c.first_child(); s; s = s.next_sibling())
                if (w.is(s, "sdtContent")) collect_blocks(s, w, out, depth + 1);
        } else if (w.is(c, "customXml")) {
            collect_blocks(c, w, out, depth + 1);
        } else {
            out.push_back(c);
        }
    }
}

// Characters XML 1.0 cannot carry would make the part unreadable for Word.
bool xml_allowed(char32_t c) {
    // Tab, LF and CR are the only control characters allowed. The gaps leave out the surrogates
    // and U+FFFE and U+FFFF; a vertical tab (0x0B), for instance, is refused.
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

bool xml_space_char(char32_t c) { return c == U' ' || c == U'\t' || c == U'\n' || c == U'\r'; }

// Empty text leaves the element in place without a child. Blanks at either end need
// xml:space="preserve", since Word would otherwise drop them: " a" would come back as "a". An
// attribute already there is left as it is.
void set_t_text(pugi::xml_node t, std::u32string_view text) {
    t.remove_children();
    if (text.empty()) return;
    t.append_child(pugi::node_pcdata).set_value(to_utf8(text).c_str());
    if ((xml_space_char(text.front()) || xml_space_char(text.back())) && !t.attribute("xml:space"))
        t.append_attribute("xml:space") = "preserve";
}

// One child of a run in text order: its place in the run's text and its
// length (0 for children that are not text, such as drawings or field marks).
struct Atom {
    pugi::xml_node node;
    size_t start = 0;
    size_t len = 0;
    bool text = false;
    size_t end() const { return start + len; }
};

// Gives each child its place in the run's text. A run with w:t "ab", a tab and w:t "cd" yields
// starts 0, 2 and 3 with lengths 2, 1 and 2; a drawing after the tab would have start 3 and length
// 0.
std::vector<Atom> atoms_of(pugi::xml_node run, const WordNames& w) {
    const RunKind kind = run_kind(run, w);
    std::vector<Atom> out;
    size_t pos = 0;
    for (pugi::xml_node c = run.first_child(); c; c = c.next_sibling()) {
        // The run's properties are left out, so code that removes atoms can never remove the
        // formatting.
        if (c.type() != pugi::node_element || w.is(c, "rPr")) continue;
        Atom a{c, pos, 0, false};
        if (is_char_element(c, w, kind)) {
            a.text = true;
            a.len = xml_node_text(c).size();
        } else if (is_text_element(c, w, kind)) {
            a.text = true;
            a.len = 1;
        }
        pos += a.len;
        out.push_back(a);
    }
    return out;
}

// Makes `offset` fall on a boundary between run children.
void split_text_at(pugi::xml_node run, const WordNames& w, size_t offset) {
    for (const Atom& a : atoms_of(run, w)) {
        // Only an offset strictly inside an element splits it. At 0, at the end or on an existing
        // boundary nothing changes, and a tab or break, with length 1, has no inside.
        if (!a.text || a.start >= offset || offset >= a.end()) continue;
        const std::u32string t = xml_node_text(a.node);
        // The copy is made first so that it takes over the attributes; then each half gets its
        // part of the text. At offset 3, "abcde" becomes "abc" and "de". The atom list is out of
        // date after this, hence the return.
        pugi::xml_node copy = run.insert_copy_after(a.node, a.node);
        set_t_text(a.node, std::u32string_view(t).substr(0, offset - a.start));
        set_t_text(copy, std::u32string_view(t).substr(offset - a.start));
        return;
    }
}

// Turns text into elements, the reverse of DocxRun::text: "a\tb" becomes w:t, w:tab, w:t. Elements
// are put before `before`, or at the end when it is null, and either way keep the order of the
// text.
void insert_text_nodes(pugi::xml_node run, const WordNames& w, pugi::xml_node before,
                       std::u32string_view text) {
    auto add = [&](std::string_view local) {
        const std::string name = w.name(local);
        return before ? run.insert_child_before(name.c_str(), before)
                      : run.append_child(name.c_str());
    };
    std::u32string chunk;
    auto flush = [&] {
        if (chunk.empty()) return;
        // The element name depends on the ancestors of the run, so the run must already be in its
        // paragraph; inside w:del the text goes into w:delText.
        set_t_text(add(char_element_name(run_kind(run, w))), chunk);
        chunk.clear();
    };
    for (char32_t c : text) {
        if (c == U'\t' || c == U'\n' || c == U'\r') {
            flush();
            // A CR LF pair becomes two elements, w:cr and w:br. Both are read back as a line feed,
            // so a CR does not survive a round trip as CR.
            add(c == U'\t' ? "tab" : c == U'\n' ? "br" : "cr");
        } else if (xml_allowed(c)) {
            chunk.push_back(c);
        }
    }
    flush();
}

// Replaces the characters [a, b) of the run by `text`; children outside the
// range stay as they are.
void replace_range(pugi::xml_node run, const WordNames& w, size_t a, size_t b,
                   std::u32string_view text) {
    // After both splits each piece of text lies wholly inside or wholly outside the range.
    // Replacing [2, 4) of "abcdef" by "X" gives the pieces "ab", "cd" and "ef", and then "ab", "X"
    // and "ef". Splitting at a does not shift b, because offsets count characters and not
    // elements.
    split_text_at(run, w, a);
    if (b != a) split_text_at(run, w, b);
    const std::vector<Atom> atoms = atoms_of(run, w);
    std::vector<pugi::xml_node> removed;
    for (const Atom& at : atoms) {
        if (!at.text) continue;
        // An empty w:t has no length, so it is removed only if it stands strictly within the
        // range; at the edges it stays.
        const bool inside =
            at.len > 0 ? (at.start >= a && at.end() <= b) : (a < at.start && at.start < b);
        if (inside) removed.push_back(at.node);
    }
    // The new text goes where the first removed element stands. When nothing is removed, it goes
    // right after the last text that ends at or before a, or else before the first child other
    // than the properties. In a run without such children it is appended.
    pugi::xml_node before;
    if (!removed.empty()) {
        before = removed.front();
    } else {
        const Atom* last = nullptr;
        for (const Atom& at : atoms)
            if (at.text && at.len > 0 && at.end() <= a) last = &at;
        if (last)
            before = last->node.next_sibling();
        else if (!atoms.empty())
            before = atoms.front().node;
    }
    // The insertion has to come before the removal, because `before` may be one of the nodes about
    // to be removed.
    insert_text_nodes(run, w, before, text);
    for (pugi::xml_node n : removed) run.remove_child(n);
}

struct StringWriter : pugi::xml_writer {
    std::string out;
    void write(const void* data, size_t size) override {
        out.append(static_cast<const char*>(data), size);
    }
};

std::string serialize_part(XmlPart& part) {
    // The part is written back as UTF-8, so its declaration must say so.
    for (pugi::xml_node n = part.xml.first_child(); n; n = n.next_sibling()) {
        // Only the first declaration is adjusted. If the part has none, none is added, and UTF-8
        // is what XML assumes without one.
        if (n.type() != pugi::node_declaration) continue;
        if (pugi::xml_attribute enc = n.attribute("encoding")) enc.set_value("UTF-8");
        break;
    }
    StringWriter writer;
    // Raw format adds no indentation, which would otherwise turn into text between elements. The
    // no-declaration flag only stops the library from adding a declaration of its own; one held in
    // the tree is still written.
    part.xml.save(writer, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
    return std::move(writer.out);
}

// Refuses empty names, names that start at a root, and names with a ".." segment, with either kind
// of slash. "a/../b" is refused, while "a..b" passes, since whole segments are compared.
bool unsafe_entry_name(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.front() == '\\') return true;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = name.size();
        if (name.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

// A part name as OPC compares it: ASCII case folded, backslashes as slashes,
// empty and "." segments left out.
std::string canonical_part_name(std::string_view name) {
    // "Word\\./Document.XML" and "word//document.xml" both become "word/document.xml". The result
    // serves only for comparison; entries keep the name they were stored with.
    std::string out;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = name.size();
        const std::string_view seg = name.substr(start, end - start);
        if (!seg.empty() && seg != ".") {
            if (!out.empty()) out.push_back('/');
            for (char c : seg)
                out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        }
        start = end + 1;
    }
    return out;
}

std::string zip_message(int code) {
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    // The text is copied into the string before the error object that may own it is released.
    std::string msg = zip_error_strerror(&e);
    zip_error_fini(&e);
    return msg;
}

std::string_view local_name(std::string_view qualified) {
    const size_t colon = qualified.find(':');
    return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

}  // namespace

// "word/document.xml" gives "word/_rels/document.xml.rels". The empty name stands for the package
// itself and gives "_rels/.rels".
std::string docx_rels_name(const std::string& part_name) {
    if (part_name.empty()) return "_rels/.rels";
    const size_t slash = part_name.rfind('/');
    if (slash == std::string::npos) return "_rels/" + part_name + ".rels";
    return part_name.substr(0, slash + 1) + "_rels/" + part_name.substr(slash + 1) + ".rels";
}

// The reverse of docx_rels_name, with an empty string for the package and nullopt for names that
// are not relationship parts.
std::optional<std::string> docx_rels_source(const std::string& rels_name) {
    if (rels_name == "_rels/.rels") return std::string();
    const size_t at = rels_name.rfind("_rels/");
    if (at == std::string::npos || !rels_name.ends_with(".rels")) return std::nullopt;
    // "_rels/" has to be a folder name of its own: "my_rels/a.rels" is not a relationship part.
    if (at != 0 && rels_name[at - 1] != '/') return std::nullopt;
    // 6 and 5 are the lengths of "_rels/" and ".rels". For "word/_rels/document.xml.rels", at is 5
    // and the size 28, which leaves 28 - 5 - 6 - 5 = 12 characters, "document.xml".
    const std::string file = rels_name.substr(at + 6, rels_name.size() - at - 6 - 5);
    return rels_name.substr(0, at) + file;
}

// Resolves a target against the folder of its source. From "word/document.xml", "media/image1.png"
// gives "word/media/image1.png" and "../customXml/item1.xml" gives "customXml/item1.xml". A
// leading slash starts at the package root, and an empty source name has the root as its folder.
std::optional<std::string> docx_resolve_target(const std::string& source_part,
                                               std::string_view target) {
    std::string base;
    if (const size_t slash = source_part.rfind('/'); slash != std::string::npos)
        base = source_part.substr(0, slash + 1);
    std::string joined =
        target.starts_with("/") ? std::string(target.substr(1)) : base + std::string(target);
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= joined.size()) {
        size_t end = joined.find('/', start);
        if (end == std::string::npos) end = joined.size();
        const std::string seg = joined.substr(start, end - start);
        if (seg == "..") {
            // A target that climbs above the package root names no part, so the caller gets
            // nullopt and must handle it.
            if (parts.empty()) return std::nullopt;
            parts.pop_back();
        } else if (!seg.empty() && seg != ".") {
            parts.push_back(seg);
        }
        start = end + 1;
    }
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
    return out;
}

std::string_view docx_relationship_kind(std::string_view type) {
    const size_t slash = type.rfind('/');
    return slash == std::string_view::npos ? type : type.substr(slash + 1);
}

std::string_view docx_local_name(std::string_view qualified) { return local_name(qualified); }

// --- WordNames --------------------------------------------------------------

WordNames::WordNames(pugi::xml_node document_element) {
    // Only declarations on the root element are read. A prefix is stored with its colon, as in
    // "w:", and a default namespace as an empty string, so that element names can be built by
    // simple joining.
    for (pugi::xml_attribute a : document_element.attributes()) {
        const std::string_view name = a.name();
        const std::string_view value = a.value();
        std::string prefix;
        if (name == "xmlns")
            prefix = "";
        else if (name.starts_with("xmlns:"))
            prefix = std::string(name.substr(6)) + ":";
        else
            continue;
        if (one_of(value, W_NAMESPACES)) w_ = prefix;
        // An attribute without a prefix is in no namespace, so a default namespace cannot supply
        // the name of the id attribute; only a prefixed declaration counts.
        if (one_of(value, R_NAMESPACES) && !prefix.empty()) r_id_ = prefix + "id";
    }
}

bool WordNames::is(pugi::xml_node node, std::string_view local) const {
    if (node.type() != pugi::node_element) return false;
    const std::string_view n = node.name();
    // The length is compared as well, so "w:tbl" does not match "t". The test runs for nearly
    // every node of a walk and builds no string.
    return n.size() == w_.size() + local.size() && n.starts_with(w_) &&
           n.substr(w_.size()) == local;
}

std::string WordNames::name(std::string_view local) const { return w_ + std::string(local); }

// --- text helpers -------------------------------------------------------------

std::u32string xml_node_text(pugi::xml_node node) {
    std::string bytes;
    // Takes only the direct text children, plain or CDATA. Their bytes are joined before decoding,
    // so the result is counted in code points.
    for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) bytes += c.value();
    return from_utf8(bytes);
}

std::string xml_to_string(pugi::xml_node node) {
    StringWriter writer;
    node.print(writer, "", pugi::format_raw, pugi::encoding_utf8);
    return std::move(writer.out);
}

std::vector<pugi::xml_node> docx_block_children(pugi::xml_node container, const WordNames& w) {
    std::vector<pugi::xml_node> out;
    collect_blocks(container, w, out, 0);
    return out;
}

// --- runs, paragraphs, cells, rows, tables ------------------------------------

std::u32string DocxRun::text() const {
    // Must count characters exactly as atoms_of does, with one for each tab, break and return,
    // because set_text takes offsets from this text and hands them to replace_range.
    const RunKind kind = run_kind(node_, *w_);
    std::u32string out;
    for (pugi::xml_node c = node_.first_child(); c; c = c.next_sibling()) {
        if (is_char_element(c, *w_, kind))
            out += xml_node_text(c);
        else if (w_->is(c, "tab"))
            out.push_back(U'\t');
        else if (w_->is(c, "br") || w_->is(c, "cr"))
            out.push_back(U'\n');
    }
    return out;
}

// Changes only the part that differs, so drawings and elements outside it stay untouched. From
// "abcXdef" to "abcYYdef" the common prefix is 3 and the common suffix 3, so [3, 4) is replaced by
// "YY".
void DocxRun::set_text(std::u32string_view text) const {
    const std::u32string old = this->text();
    size_t p = 0;
    while (p < old.size() && p < text.size() && old[p] == text[p]) ++p;
    size_t s = 0;
    // The suffix may not run into the prefix. From "aa" to "a" the prefix takes the one character
    // of the new text, the suffix stays 0, and [1, 2) is deleted.
    while (s < old.size() - p && s < text.size() - p &&
           old[old.size() - 1 - s] == text[text.size() - 1 - s])
        ++s;
    // Equal text leaves the tree exactly as it was, with no element split.
    if (p == old.size() && p == text.size()) return;
    replace_range(node_, *w_, p, old.size() - s, text.substr(p, text.size() - s - p));
}

pugi::xml_node DocxRun::properties() const { return node_.child(w_->name("rPr").c_str()); }

// The copy takes along the properties and children and stands right behind the original. Followed
// by truncate_from on the original and truncate_before on the copy, it splits a run in two.
DocxRun DocxRun::copy_after() const {
    return DocxRun(node_.parent().insert_copy_after(node_, node_), w_);
}

void DocxRun::truncate_from(size_t offset) const {
    split_text_at(node_, *w_, offset);
    // Children without length that stand at the offset go too, such as a drawing between "ab" and
    // "cd" at offset 2. Their counterpart is kept by truncate_before.
    for (const Atom& a : atoms_of(node_, *w_))
        if (a.start >= offset) pugi::xml_node(node_).remove_child(a.node);
}

void DocxRun::truncate_before(size_t offset) const {
    split_text_at(node_, *w_, offset);
    for (const Atom& a : atoms_of(node_, *w_)) {
        // The exact opposite of the test in truncate_from: with the same offset, each child
        // survives in one of the two halves and none in both. Empty children are judged by their
        // start, since their end would place one at the offset on the wrong side.
        const bool before = a.text && a.len > 0 ? a.end() <= offset : a.start < offset;
        if (before) pugi::xml_node(node_).remove_child(a.node);
    }
}

std::vector<DocxRun> DocxParagraph::runs() const {
    std::vector<DocxRun> out;
    collect_runs(node_, *w_, out, 0);
    return out;
}

std::vector<DocxRun> DocxParagraph::deleted_runs() const {
    std::vector<DocxRun> out;
    collect_deleted_runs(node_, *w_, out, false, 0);
    return out;
}

std::u32string DocxParagraph::text() const {
    std::u32string out;
    for (const DocxRun& r : runs()) out += r.text();
    return out;
}

DocxRun DocxParagraph::add_run(std::u32string_view text) const {
    // The run is appended before it gets its text, because insert_text_nodes looks at the
    // ancestors to choose between w:t and w:delText. It carries no formatting of its own.
    DocxRun run(pugi::xml_node(node_).append_child(w_->name("r").c_str()), w_);
    insert_text_nodes(run.node(), *w_, pugi::xml_node(), text);
    return run;
}

void DocxParagraph::set_text(std::u32string_view text) const {
    for (const DocxRun& r : runs()) r.node().parent().remove_child(r.node());
    add_run(text);
}

// Only paragraphs of the cell itself, also inside content controls; those of a nested table belong
// to that table's cells.
std::vector<DocxParagraph> DocxCell::paragraphs() const {
    std::vector<DocxParagraph> out;
    for (pugi::xml_node n : docx_block_children(node_, *w_))
        if (w_->is(n, "p")) out.emplace_back(n, w_);
    return out;
}

std::u32string DocxCell::text() const {
    std::u32string out;
    // A flag rather than a test for empty output, so that a blank first paragraph still counts as
    // a line: "" and "b" give "\nb".
    bool first = true;
    for (const DocxParagraph& p : paragraphs()) {
        if (!first) out.push_back(U'\n');
        first = false;
        out += p.text();
    }
    return out;
}

std::vector<DocxCell> DocxRow::cells() const {
    std::vector<DocxCell> out;
    for (pugi::xml_node n : docx_block_children(node_, *w_))
        if (w_->is(n, "tc")) out.emplace_back(n, w_);
    return out;
}

std::vector<DocxRow> DocxTable::rows() const {
    std::vector<DocxRow> out;
    for (pugi::xml_node n : docx_block_children(node_, *w_))
        if (w_->is(n, "tr")) out.emplace_back(n, w_);
    return out;
}

std::vector<DocxParagraph> DocxHeaderFooter::paragraphs() const {
    std::vector<DocxParagraph> out;
    for (pugi::xml_node n : docx_block_children(root, part->w))
        if (part->w.is(n, "p")) out.emplace_back(n, &part->w);
    return out;
}

// --- the package --------------------------------------------------------------

DocxPackage::~DocxPackage() {
    // The archive stays open for the life of the object, because parts are inflated on demand and
    // save copies from it. It was opened read-only, so discarding loses nothing. The pointer is
    // null when opening failed.
    if (archive_) zip_discard(archive_);
}

std::shared_ptr<DocxPackage> DocxPackage::open(const std::string& path) {
    // Held from the start, so the destructor closes the archive when one of the checks below
    // throws.
    std::shared_ptr<DocxPackage> doc(new DocxPackage());
    doc->path_ = path;
    int err = 0;
    doc->archive_ = zip_open(path.c_str(), ZIP_RDONLY, &err);
    if (!doc->archive_) {
        if (err == ZIP_ER_NOZIP || err == ZIP_ER_INCONS)
            throw DocumentError(path + ": not a DOCX document (not a zip archive)");
        throw DocumentError(path + ": cannot open the DOCX document: " + zip_message(err));
    }
    const zip_int64_t n = zip_get_num_entries(doc->archive_, 0);
    if (n < 0) throw DocumentError(path + ": cannot read the DOCX document");
    // Checked before the loop, so an oversized directory is not read entry by entry.
    if (static_cast<uint64_t>(n) > DOCX_MAX_ENTRIES)
        throw DocumentError(path + ": DOCX package has too many entries (" + std::to_string(n) +
                            ", at most " + std::to_string(DOCX_MAX_ENTRIES) + ")");
    std::map<std::string, std::string> canonical;
    for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(n); ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(doc->archive_, i, ZIP_FL_ENC_RAW, &st) != 0 || !st.name)
            throw DocumentError(path +
                                ": cannot read the DOCX document: " + zip_strerror(doc->archive_));
        Entry e;
        e.name = st.name;
        e.index = i;
        if (unsafe_entry_name(e.name))
            throw DocumentError(path + ": DOCX package has an unsafe entry name: " + e.name);
        if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
            throw DocumentError(path + ": DOCX package has an encrypted entry: " + e.name);
        // This is the size the archive declares, which allows an early refusal; stream_entry
        // enforces the same limit on the bytes that really come out.
        if (st.valid & ZIP_STAT_SIZE) {
            e.size = st.size;
            if (st.size > DOCX_MAX_PART_BYTES)
                throw DocumentError(path + ": DOCX part " + e.name + " is too large (" +
                                    std::to_string(st.size) + " bytes, at most " +
                                    std::to_string(DOCX_MAX_PART_BYTES) + ")");
        }
        if (st.valid & ZIP_STAT_COMP_METHOD) e.comp_method = st.comp_method;
        if (st.valid & ZIP_STAT_MTIME) e.mtime = st.mtime;
        if (st.valid & ZIP_STAT_COMP_SIZE) e.comp_size = st.comp_size;
        e.has_size = (st.valid & ZIP_STAT_SIZE) != 0;
        // The index into entries_ is stored before the entry is pushed, so it equals the position
        // the entry is about to take.
        if (!doc->by_name_.emplace(e.name, doc->entries_.size()).second)
            throw DocumentError(path + ": DOCX package has a duplicate entry: " + e.name);
        // Readers resolve part names as OPC does, so a second spelling of a
        // part could be what a reader shows while we mask the other.
        const auto [alias, fresh] = canonical.emplace(canonical_part_name(e.name), e.name);
        if (!fresh)
            throw DocumentError(path + ": DOCX package holds one part under two names: " +
                                alias->second + " and " + e.name);
        doc->entries_.push_back(std::move(e));
    }
    // Needs the finished entry tables, since it looks up and parses the package's relationship
    // part through them.
    const std::string main = doc->find_main_part();
    if (!doc->has_entry(main))
        throw DocumentError(path + ": not a DOCX document (no " + main + ")");
    // The pointer stays valid for the life of the package: parts_ holds each part by unique_ptr,
    // so adding others does not move it.
    doc->main_ = &doc->part(main);
    if (!doc->body()) throw DocumentError(path + ": " + main + " has no document body");
    return doc;
}

// Takes the first internal officeDocument relationship whose target can be resolved. The target
// may name an entry that does not exist; open checks that afterwards.
std::string DocxPackage::find_main_part() {
    // Word names its main part word/document.xml, but the package's own
    // relationship decides; a package without one is read the usual way.
    if (has_entry("_rels/.rels")) {
        for (const DocxRelationship& rel : relationships("")) {
            if (rel.external || docx_relationship_kind(rel.type) != "officeDocument") continue;
            if (auto target = docx_resolve_target("", rel.target)) return *target;
        }
    }
    return DOCX_MAIN_PART;
}

std::vector<std::string> DocxPackage::entry_names() const {
    std::vector<std::string> out;
    for (const Entry& e : entries_) out.push_back(e.name);
    return out;
}

bool DocxPackage::has_entry(const std::string& name) const { return by_name_.count(name) != 0; }

// Reads from the archive itself, so edits made to a parsed part do not show in the result.
std::string DocxPackage::read_entry(const std::string& name) {
    auto it = by_name_.find(name);
    if (it == by_name_.end()) throw DocumentError(path_ + ": DOCX package has no part " + name);
    std::string out;
    stream_entry(entries_[it->second], [&](const char* data, size_t n) { out.append(data, n); });
    return out;
}

// Inflates an entry in blocks of 64 KiB and hands each block to `sink`. Reading to the end also
// makes the zip library compare the checksum, which save relies on. Every call adds to
// total_read_, so repeated reads and the check during save all count against the package's total
// limit.
void DocxPackage::stream_entry(const Entry& e,
                               const std::function<void(const char*, size_t)>& sink) {
    zip_file_t* f = zip_fopen_index(archive_, e.index, 0);
    if (!f)
        throw DocumentError(path_ + ": cannot read DOCX part " + e.name + ": " +
                            zip_strerror(archive_));
    uint64_t total = 0;
    std::string buf(64 * 1024, '\0');
    for (;;) {
        const zip_int64_t got = zip_fread(f, buf.data(), buf.size());
        if (got < 0) {
            zip_error_t* err = zip_file_get_error(f);
            // A failed checksum or broken compressed data means a damaged file and gets its own
            // message; other failures are reported as read errors.
            const bool damaged = zip_error_code_zip(err) == ZIP_ER_CRC ||
                                 zip_error_code_zip(err) == ZIP_ER_COMPRESSED_DATA ||
                                 zip_error_code_zip(err) == ZIP_ER_INCONS;
            const std::string msg = zip_file_strerror(f);
            zip_fclose(f);
            if (damaged)
                throw DocumentError(path_ + ": DOCX part " + e.name + " is damaged (" + msg + ")");
            throw DocumentError(path_ + ": cannot read DOCX part " + e.name + ": " + msg);
        }
        if (got == 0) break;
        // Declared sizes may lie: the caps hold for what is actually inflated.
        if (total + got > DOCX_MAX_PART_BYTES || total_read_ + got > DOCX_MAX_TOTAL_BYTES) {
            zip_fclose(f);
            throw DocumentError(path_ + ": DOCX part " + e.name +
                                " inflates beyond the size limit (possible zip bomb)");
        }
        sink(buf.data(), static_cast<size_t>(got));
        total += static_cast<uint64_t>(got);
        total_read_ += static_cast<uint64_t>(got);
    }
    zip_fclose(f);
    // Catches an entry that ends early or runs longer than declared. Entries without a declared
    // size skip the comparison.
    if (e.has_size && total != e.size)
        throw DocumentError(path_ + ": DOCX part " + e.name + " is damaged (it declares " +
                            std::to_string(e.size) + " bytes and holds " + std::to_string(total) +
                            ")");
}

// Each part is parsed once, and every caller gets the same object. Edits made through one
// reference are therefore seen by the others, and save finds them in parts_.
XmlPart& DocxPackage::part(const std::string& name) {
    auto it = parts_.find(name);
    if (it != parts_.end()) return *it->second;
    const std::string bytes = read_entry(name);
    auto p = std::make_unique<XmlPart>();
    p->name = name;
    // Comments, declarations and text made only of blanks are kept, since the tree is written
    // back. Without parse_ws_pcdata the text of a w:t holding a single space would be lost.
    const pugi::xml_parse_result res = p->xml.load_buffer(
        bytes.data(), bytes.size(), pugi::parse_full | pugi::parse_ws_pcdata, pugi::encoding_auto);
    if (!res)
        throw DocumentError(path_ + ": malformed XML in " + name + ": " + res.description() +
                            " at offset " + std::to_string(res.offset));
    if (!p->xml.document_element())
        throw DocumentError(path_ + ": " + name + " has no root element");
    // Comes before the part is stored, so a part that is refused never enters parts_, and the
    // recursive walks only see trees within the limit.
    if (max_depth(p->xml) > MAX_NESTING)
        throw DocumentError(path_ + ": " + name + " is nested too deeply (more than " +
                            std::to_string(MAX_NESTING) + " levels)");
    p->w = WordNames(p->xml.document_element());
    XmlPart& ref = *p;
    parts_.emplace(name, std::move(p));
    return ref;
}

// Gives a null node when the main part has no body; open refuses such a file, so later callers can
// count on one.
pugi::xml_node DocxPackage::body() const {
    return main_->xml.document_element().child(main_->w.name("body").c_str());
}

// The settings of a section stand in the last paragraph of that section, and those of the final
// section at the end of the body. Reading the paragraphs first and the body last thus gives
// document order: two breaks and the final entry make three sections. A missing w:pPr yields a
// null node, whose child is null too.
std::vector<DocxSection> DocxPackage::sections() const {
    const WordNames& w = main_->w;
    std::vector<DocxSection> out;
    const pugi::xml_node b = body();
    for (pugi::xml_node n : docx_block_children(b, w)) {
        if (!w.is(n, "p")) continue;
        const pugi::xml_node ppr = n.child(w.name("pPr").c_str());
        if (pugi::xml_node s = ppr.child(w.name("sectPr").c_str())) out.push_back({s});
    }
    if (pugi::xml_node s = b.child(w.name("sectPr").c_str())) out.push_back({s});
    return out;
}

// Covers only internal relationships of the main part. The map is built at the first call and used
// from then on, so later changes to the relationships do not show in it. An external or unknown id
// throws.
std::string DocxPackage::resolve_relationship(const std::string& rel_id) {
    if (!main_rels_) {
        std::map<std::string, std::string> rels;
        const std::string rels_name = docx_rels_name(main_->name);
        if (has_entry(rels_name)) {
            XmlPart& p = part(rels_name);
            for (pugi::xml_node r = p.xml.document_element().first_child(); r;
                 r = r.next_sibling()) {
                if (r.type() != pugi::node_element || local_name(r.name()) != "Relationship")
                    continue;
                if (std::string_view(r.attribute("TargetMode").value()) == "External") continue;
                // A target that cannot be resolved is left out, and its id then counts as
                // unresolved. If an id occurs twice, the first entry wins.
                if (auto target = docx_resolve_target(main_->name, r.attribute("Target").value()))
                    rels.emplace(r.attribute("Id").value(), *target);
            }
        }
        main_rels_ = std::move(rels);
    }
    auto it = main_rels_->find(rel_id);
    if (it == main_rels_->end()) throw DocumentError(path_ + ": unresolved relationship " + rel_id);
    return it->second;
}

// Finds the default header or footer that a section names itself. References for first or even
// pages are passed over. A section without a default reference gives nullopt; nothing is looked up
// in earlier sections.
std::optional<DocxHeaderFooter> DocxPackage::reference(const DocxSection& section,
                                                       std::string_view kind) {
    const WordNames& w = main_->w;
    const std::string ref_name = w.name(std::string(kind) + "Reference");
    const std::string type_name = w.name("type");
    for (pugi::xml_node ref = section.sect_pr.child(ref_name.c_str()); ref;
         ref = ref.next_sibling(ref_name.c_str())) {
        const pugi::xml_attribute type = ref.attribute(type_name.c_str());
        // A reference without a type attribute is treated as the default one.
        if (type && std::string_view(type.value()) != "default") continue;
        const std::string name =
            resolve_relationship(ref.attribute(w.relationship_id().c_str()).value());
        XmlPart& p = part(name);
        return DocxHeaderFooter{&p, p.xml.document_element()};
    }
    return std::nullopt;
}

std::optional<DocxHeaderFooter> DocxPackage::default_header(const DocxSection& section) {
    return reference(section, "header");
}

std::optional<DocxHeaderFooter> DocxPackage::default_footer(const DocxSection& section) {
    return reference(section, "footer");
}

// Returns copies of the values plus the node of each relationship in the parsed part. The list is
// a snapshot: it does not change when a relationship is removed, but the stored node of a removed
// one must not be used again. A part without relationships gives an empty list.
std::vector<DocxRelationship> DocxPackage::relationships(const std::string& part_name) {
    std::vector<DocxRelationship> out;
    const std::string rels = docx_rels_name(part_name);
    if (!has_entry(rels)) return out;
    XmlPart& p = part(rels);
    for (pugi::xml_node r = p.xml.document_element().first_child(); r; r = r.next_sibling()) {
        if (r.type() != pugi::node_element || local_name(r.name()) != "Relationship") continue;
        out.push_back({r.attribute("Id").value(), r.attribute("Type").value(),
                       r.attribute("Target").value(),
                       std::string_view(r.attribute("TargetMode").value()) == "External", r});
    }
    return out;
}

// Only paragraphs at body level, seen through content controls; text in tables has to be reached
// through body_tables.
std::vector<DocxParagraph> DocxPackage::body_paragraphs() const {
    std::vector<DocxParagraph> out;
    for (pugi::xml_node n : docx_block_children(body(), main_->w))
        if (main_->w.is(n, "p")) out.emplace_back(n, &main_->w);
    return out;
}

std::vector<DocxTable> DocxPackage::body_tables() const {
    std::vector<DocxTable> out;
    for (pugi::xml_node n : docx_block_children(body(), main_->w))
        if (main_->w.is(n, "tbl")) out.emplace_back(n, &main_->w);
    return out;
}

// Writes to a temporary file beside the target and renames it at the end, so a failure on the way
// leaves an existing target as it was. The same folder keeps both on one file system, where a
// rename needs no copying.
void DocxPackage::save(const std::string& dst_path) {
    const fs::path target(dst_path);
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::random_device rd;
    const fs::path tmp =
        dir / (".tmp_" + target.filename().string() + "." + std::to_string(rd()) + ".part");

    int err = 0;
    // ZIP_EXCL makes the call fail if the temporary name is already taken, so no other file is
    // overwritten.
    zip_t* out = zip_open(tmp.string().c_str(), ZIP_CREATE | ZIP_EXCL, &err);
    if (!out) throw DocumentError("cannot write " + dst_path + ": " + zip_message(err));

    // Edited parts must outlive zip_close, which reads them.
    std::list<std::string> buffers;
    auto discard = [&] {
        zip_discard(out);
        std::error_code ec;
        fs::remove(tmp, ec);
    };
    // Throws in every case, so the code after a call can rely on the condition it tested. It may
    // be used only while `out` is still open.
    auto fail = [&](const std::string& why) {
        discard();
        throw DocumentError("cannot write " + dst_path + ": " + why);
    };

    // [Content_Types].xml goes first, where readers that stream the package expect it; the others
    // keep their archive order.
    std::vector<const Entry*> order;
    for (const Entry& e : entries_)
        if (e.name == "[Content_Types].xml") order.push_back(&e);
    for (const Entry& e : entries_)
        if (e.name != "[Content_Types].xml") order.push_back(&e);

    for (const Entry* e : order) {
        if (removed_.count(e->name)) continue;
        auto pit = parts_.find(e->name);
        auto rit = replaced_.find(e->name);
        const bool edited = (pit != parts_.end() && pit->second->edited) || rit != replaced_.end();
        zip_source_t* src = nullptr;
        // Replaced bytes win over a parsed tree of the same entry, even if that tree was edited.
        // The buffer belongs to replaced_, and the 0 tells the library not to free it.
        if (rit != replaced_.end()) {
            src = zip_source_buffer(out, rit->second.data(), rit->second.size(), 0);
        } else if (edited) {
            // A list leaves its earlier strings where they are when another is added. In a vector
            // they could move, and the sources already handed to the library would point to freed
            // memory.
            buffers.push_back(serialize_part(*pit->second));
            src = zip_source_buffer(out, buffers.back().data(), buffers.back().size(), 0);
        } else {
            // Compressed bytes are copied unseen, so a damaged entry would
            // pass on as it is: each is inflated once and its CRC and size
            // checked before it is copied.
            try {
                stream_entry(*e, [](const char*, size_t) {});
            } catch (const DocumentError&) {
                // The output must be given up here, as this exception comes from the reading side
                // and does not pass through `fail`.
                discard();
                throw;
            }
            // start 0, length -1: the compressed bytes are copied as they are.
            src = zip_source_zip(out, archive_, e->index, 0, 0, -1);
        }
        if (!src) fail(zip_strerror(out));
        const zip_int64_t idx = zip_file_add(out, e->name.c_str(), src, ZIP_FL_ENC_GUESS);
        if (idx < 0) {
            // A source belongs to the archive only once it has been added; after a failed add it
            // is still ours to free.
            zip_source_free(src);
            fail(zip_strerror(out));
        }
        const auto i = static_cast<zip_uint64_t>(idx);
        // A stored entry would otherwise be deflated on the way.
        if (!edited)
            zip_set_file_compression(out, i, e->comp_method, 0);
        else
            zip_set_file_compression(out, i, ZIP_CM_DEFLATE, 0);
        // Date and file attributes are taken from the original entry, for edited parts too.
        zip_file_set_mtime(out, i, static_cast<time_t>(e->mtime), 0);
        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(archive_, e->index, 0, &opsys, &attributes) == 0)
            zip_file_set_external_attributes(out, i, 0, opsys, attributes);
    }
    int comment_len = 0;
    if (const char* comment = zip_get_archive_comment(archive_, &comment_len, ZIP_FL_ENC_RAW);
        comment && comment_len > 0)
        zip_set_archive_comment(out, comment, static_cast<zip_uint16_t>(comment_len));

    // The real writing happens here: the library now reads the buffers, the replaced bytes and the
    // source archive, so these must still exist. A failed close leaves `out` open, which lets
    // `fail` discard it.
    if (zip_close(out) != 0) fail(zip_strerror(out));
    std::error_code ec;
    fs::rename(tmp, target, ec);
    // `fail` cannot be used any more, because the successful close has released `out`; only the
    // temporary file is left to remove.
    if (ec) {
        std::error_code ignore;
        fs::remove(tmp, ignore);
        throw DocumentError("cannot write " + dst_path + ": " + ec.message());
    }
}

}  // namespace mireval
