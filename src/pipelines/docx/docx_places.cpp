/*
 * Finds text in a package's XML that the walk over paragraph runs does not read, such as field
 * instructions, ruby text, attribute values and web link targets, and replaces the text of
 * attributes, fields and plain elements. docx_places gathers the places from the element trees
 * first, then from attributes and last from relationships, and gives each a kind, its node and its
 * part. docx_is_structure_value decides by form which values are left out as markup. Places hold
 * handles into parts that the DocxPackage owns, so they can be used only while it lives and the
 * nodes remain.
 */
#include "docx_places.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <unordered_map>

#include "docx_allowlist.h"
#include "errors.h"
#include "text/utf.h"

namespace mireval {

namespace {

// Attributes that hold structure whatever their value looks like.
constexpr std::string_view STRUCTURE_ATTRIBUTES[] = {
    // markup compatibility
    "Ignorable", "ProcessContent", "MustUnderstand", "PreserveElements", "PreserveAttributes",
    "Requires",
    // font names of runs, languages, themes
    "ascii", "hAnsi", "eastAsia", "cs", "typeface", "panose",
    // extension URIs and content-control bindings
    "uri", "prefixMappings", "xpath",
    // VML geometry and CSS
    "style", "type", "coordsize", "coordorigin", "path", "adj", "eqn", "connectlocs",
    "connectangles", "textboxrect", "wrapcoords", "points", "from", "to", "control1", "control2",
    "spt", "fillcolor", "strokecolor", "color", "color2", "position", "origin", "offset", "matrix",
    "focusposition", "focussize", "dashstyle", "format"};

// Elements whose w:val names a style, a font or a numbering format.
constexpr std::string_view STRUCTURE_VALUES[] = {
    "lvlText",      "pStyle",    "rStyle",  "tblStyle", "basedOn", "next",  "link",   "altName",
    "numStyleLink", "styleLink", "aliases", "family",   "charset", "pitch", "panose1"};

template <size_t N>
bool listed(std::string_view v, const std::string_view (&list)[N]) {
    return std::find(std::begin(list), std::end(list), v) != std::end(list);
}

// True for an empty value as well. Other white space, such as a no-break space, counts as content.
bool blank(std::string_view v) { return v.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// Works by exclusion: an attribute no rule here knows is judged by its value. So w:val="center" is
// left out as a structure value, while w:val="Contract partner" on a content control's alias is
// text because of its space.
bool is_free_text_attribute(pugi::xml_node element, pugi::xml_attribute a) {
    const std::string_view name = a.name();
    // Namespace declarations hold URIs, which would pass as text by value; changing one would
    // unbind the element names that use its prefix.
    if (name.starts_with("xmlns")) return false;
    const std::string_view value = a.value();
    if (blank(value)) return false;
    const std::string_view local = docx_local_name(name);
    // A packed copy of a shape; the allowlist removes it.
    if (local == "gfxdata") return false;
    const std::string_view owner = docx_local_name(element.name());
    if (listed(local, STRUCTURE_ATTRIBUTES)) return false;
    if (local == "val") {
        // These values refer to something defined elsewhere, such as a style id, and the reference
        // breaks if one side is changed.
        if (listed(owner, STRUCTURE_VALUES)) return false;
        // A style's own name (a form field's name is text).
        if (owner == "name" && docx_local_name(element.parent().name()) == "style") return false;
    }
    // Font and latent style names often contain spaces and would pass as text; a name attribute on
    // other elements is judged by its value.
    if (local == "name" && (owner == "font" || owner == "lsdException")) return false;
    return !docx_is_structure_value(value);
}

// Containers whose runs a paragraph's walk (or its tracked deletions') reads.
bool is_walked_container(pugi::xml_node n, const WordNames& w) {
    // Has to match the containers that DocxParagraph::runs() and deleted_runs() enter. With one
    // missing here, its text would be listed as a place although the paragraphs already give it;
    // with one too many, neither would give it.
    static constexpr std::string_view names[] = {
        "hyperlink", "ins",       "moveTo", "smartTag", "sdt", "sdtContent",
        "customXml", "fldSimple", "dir",    "bdo",      "del", "moveFrom"};
    return std::any_of(std::begin(names), std::end(names),
                       [&](std::string_view local) { return w.is(n, local); });
}

// A w:t or w:delText that the walk of paragraphs, deletions and rubies reads.
bool walked_run_text(pugi::xml_node text, const WordNames& w) {
    // Climbs from the run until it meets a paragraph or ruby element. A w:t in a run inside w:ins
    // inside w:p is walked; with an element of another kind in between it is not, and its text
    // becomes a place of its own.
    pugi::xml_node run = text.parent();
    if (!w.is(run, "r")) return false;
    for (pugi::xml_node a = run.parent(); a; a = a.parent()) {
        if (w.is(a, "p") || w.is(a, "rubyBase") || w.is(a, "rt")) return true;
        if (!is_walked_container(a, w)) return false;
    }
    return false;
}

// Paragraphs can nest through text boxes, and the innermost one owns the node. Gives an empty node
// when there is none above.
pugi::xml_node nearest_paragraph(pugi::xml_node n, const WordNames& w) {
    for (pugi::xml_node a = n.parent(); a; a = a.parent())
        if (w.is(a, "p")) return a;
    return {};
}

std::vector<pugi::xml_node> field_elements(pugi::xml_node paragraph, const WordNames& w) {
    struct Finder : pugi::xml_tree_walker {
        const WordNames* w;
        pugi::xml_node paragraph;
        std::vector<pugi::xml_node> out;
        bool for_each(pugi::xml_node& n) override {
            // Leaves out the instructions of a text box inside this paragraph, as they belong to
            // the inner paragraph and are found from there.
            if ((w->is(n, "instrText") || w->is(n, "delInstrText")) &&
                nearest_paragraph(n, *w) == paragraph)
                out.push_back(n);
            return true;
        }
    } finder;
    finder.w = &w;
    finder.paragraph = paragraph;
    paragraph.traverse(finder);
    // A member of a local object is not moved on return by itself; without std::move the vector
    // would be copied.
    return std::move(finder.out);
}

// Word may split an instruction over several runs: "REF Cli" and "ent" have to be read as "REF
// Client" for a finding to match.
std::u32string joined_text(const std::vector<pugi::xml_node>& elements) {
    std::u32string out;
    for (pugi::xml_node e : elements) out += xml_node_text(e);
    return out;
}

// Fields, rubies and element texts of one text part, in document order per
// kind.
void text_part_places(XmlPart& part, std::vector<DocxPlace>& out) {
    struct Walker : pugi::xml_tree_walker {
        const WordNames* w;
        std::vector<pugi::xml_node> field_paragraphs, rubies, texts;
        // Paragraphs already listed, by the address of their node, so one with several instruction
        // pieces gives one place.
        std::set<const void*> seen;
        bool for_each(pugi::xml_node& n) override {
            if (n.type() != pugi::node_element) return true;
            if (w->is(n, "instrText") || w->is(n, "delInstrText")) {
                const pugi::xml_node p = nearest_paragraph(n, *w);
                if (p && seen.insert(p.internal_object()).second) field_paragraphs.push_back(p);
                return true;
            }
            if (w->is(n, "rt")) {
                // The traversal still goes down into the ruby text, but walked_run_text accepts
                // w:rt as an end point, so its runs are not listed again as element texts.
                rubies.push_back(n);
                return true;
            }
            // Looks at direct children only; an element whose text stands in its descendants is no
            // place itself, which keeps the same characters from being listed at several levels.
            bool has_text = false;
            for (pugi::xml_node c = n.first_child(); c && !has_text; c = c.next_sibling())
                has_text = (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) &&
                           !blank(c.value());
            if (!has_text) return true;
            if ((w->is(n, "t") || w->is(n, "delText")) && walked_run_text(n, *w)) return true;
            texts.push_back(n);
            return true;
        }
    } walker;
    walker.w = &part.w;
    part.xml.traverse(walker);
    for (pugi::xml_node p : walker.field_paragraphs) {
        std::u32string text = joined_text(field_elements(p, part.w));
        if (!blank(to_utf8(text))) out.push_back({"FLD", p, {}, &part, std::move(text)});
    }
    for (pugi::xml_node r : walker.rubies) {
        // DocxParagraph serves here as a reader of runs: a w:rt holds runs just as a paragraph
        // does.
        std::u32string text = DocxParagraph(r, &part.w).text();
        if (!text.empty()) out.push_back({"RUB", r, {}, &part, std::move(text)});
    }
    for (pugi::xml_node e : walker.texts) {
        std::u32string text = xml_node_text(e);
        // Drops element texts such as the offset 114300 of a drawing, which are measures and not
        // words.
        if (!docx_is_structure_value(to_utf8(text)))
            out.push_back({"ETX", e, {}, &part, std::move(text)});
    }
}

void attribute_places(XmlPart& part, std::vector<DocxPlace>& out) {
    struct Walker : pugi::xml_tree_walker {
        XmlPart* part;
        std::vector<DocxPlace>* out;
        bool for_each(pugi::xml_node& n) override {
            if (n.type() != pugi::node_element) return true;
            for (pugi::xml_attribute a : n.attributes())
                if (is_free_text_attribute(n, a))
                    out->push_back({"ATR", n, a, part, from_utf8(a.value())});
            return true;
        }
    } walker;
    walker.part = &part;
    walker.out = &out;
    part.xml.traverse(walker);
}

// The suffix must be given in lower case, since only the characters of s are lowered.
bool lower_ends_with(std::string_view s, std::string_view suffix) {
    if (s.size() < suffix.size()) return false;
    for (size_t i = 0; i < suffix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[s.size() - suffix.size() + i])) != suffix[i])
            return false;
    return true;
}

}  // namespace

// Judges by form alone, and an empty value counts as structure. "center" and "2024-05-01" are
// structure; a value with a space, a non-ASCII character or more than 64 bytes is text.
bool docx_is_structure_value(std::string_view value) {
    if (value.size() > 64) return false;
    size_t digits = 0;
    bool number_like = true;
    for (char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7F || c == '@' || c == '\\') return false;
        if (std::isdigit(u))
            ++digits;
        else if (c != '-' && c != '(' && c != ')' && c != '+' && c != '.')
            number_like = false;
    }
    // Nine or more digits with nothing but number punctuation read like a phone or account number:
    // "(012)345-6789" has ten and is text, "114300" has six and is structure. One other character,
    // such as the brace of a GUID, switches this rule off.
    if (number_like && digits >= 9) return false;
    if (value.find("://") != std::string_view::npos) return false;
    // Seven characters are enough for the longest prefix, "mailto:", and a shorter value is taken
    // whole.
    std::string lower(value.substr(0, 7));
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return !(lower.starts_with("mailto:") || lower.starts_with("file:") ||
             lower.starts_with("tel:"));
}

std::vector<DocxPlace> docx_places(DocxPackage& document,
                                   const std::vector<std::string>& text_parts) {
    std::vector<DocxPlace> out;
    // A text part that cannot be parsed throws out of here, whereas the loop over the kept parts
    // below skips such a part.
    for (const std::string& name : text_parts) text_part_places(document.part(name), out);

    // Properties and custom XML data are read by their own steps.
    std::set<std::string> own_steps;
    // The names come from the package relationships, since a package may store its property parts
    // under other names than the usual ones.
    for (const char* kind : {"core-properties", "extended-properties", "custom-properties"})
        for (const DocxRelationship& rel : document.relationships(""))
            if (docx_relationship_kind(rel.type) == kind)
                if (auto t = docx_resolve_target("", rel.target)) own_steps.insert(*t);
    const std::vector<std::string> kept = docx_kept_parts(document);
    std::vector<XmlPart*> xml_parts;
    for (const std::string& name : kept) {
        if (!lower_ends_with(name, ".xml")) continue;
        XmlPart* part = nullptr;
        try {
            part = &document.part(name);
        } catch (const DocumentError&) {
            continue;  // not XML after all: searched as bytes by the check
        }
        // Added before the test below, so the attributes of text parts and property parts are read
        // as well. The pointers stay valid while more parts are parsed, because the package holds
        // each part through its own unique_ptr.
        xml_parts.push_back(part);
        const bool text_part =
            std::find(text_parts.begin(), text_parts.end(), name) != text_parts.end();
        // The parts in text_parts were read at the start; reading them again would list their
        // places twice.
        if (!text_part && !own_steps.count(name) && !name.starts_with("customXml/"))
            text_part_places(*part, out);
    }
    for (XmlPart* part : xml_parts) attribute_places(*part, out);

    // The empty name stands for the package itself, whose relationships are looked through like
    // those of a part.
    std::vector<std::string> sources{""};
    sources.insert(sources.end(), kept.begin(), kept.end());
    for (const std::string& source : sources)
        for (const DocxRelationship& rel : document.relationships(source))
            if (rel.external && docx_relationship_kind(rel.type) == "hyperlink" &&
                docx_is_web_target(rel.target))
                out.push_back({"LNK",
                               rel.node,
                               {},
                               &document.part(docx_rels_name(source)),
                               from_utf8(rel.target)});
    return out;
}

void docx_set_place_text(const DocxPlace& place, std::u32string_view text) {
    if (place.kind == "ATR") {
        std::u32string clean;
        // Line feeds go with the other control characters, so "A", a line feed and "B" become
        // "AB"; the tab stays.
        for (char32_t c : text)
            if (c >= 0x20 || c == U'\t') clean.push_back(c);
        // The place is const and set_value is not; the copied handle still refers to the same
        // attribute in the tree.
        pugi::xml_attribute(place.attribute).set_value(to_utf8(clean).c_str());
        return;
    }
    if (place.kind != "FLD") {
        docx_set_character_data(place.node, text);
        return;
    }
    // The instruction keeps its runs and field characters; its text is
    // written into the first of its pieces.
    const std::vector<pugi::xml_node> pieces = field_elements(place.node, place.part->w);
    // Emptying the later pieces keeps remains of the old instruction from following the new text.
    for (size_t i = 0; i < pieces.size(); ++i) docx_set_character_data(pieces[i], i ? U"" : text);
}

// Replaces the element's own character data and leaves child elements alone: "a", a child and "b"
// set to "c" becomes "c" and the child.
void docx_set_character_data(pugi::xml_node element, std::u32string_view text) {
    pugi::xml_node first;
    std::vector<pugi::xml_node> old;
    // Collected first and removed at the end: removing inside this loop would lose the way to the
    // next sibling, and the first old node marks where the new text goes.
    for (pugi::xml_node c = element.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) old.push_back(c);
    if (!text.empty()) {
        pugi::xml_node fresh = old.empty() ? element.append_child(pugi::node_pcdata)
                                           : element.insert_child_before(pugi::node_pcdata, old[0]);
        fresh.set_value(to_utf8(text).c_str());
    }
    for (pugi::xml_node n : old) element.remove_child(n);
}

}  // namespace mireval
