/*
 * Builds the ordered list of text segments of a DOCX package and joins their texts into one
 * analysis string. _walk_segments lists the default headers and footers, the body paragraphs and
 * the table cells; walk_further then works out which paragraphs those segments cover and appends
 * what is left. One counter runs through both stages, so an added, dropped or reordered segment
 * shifts the number of those after it. Segments hold pugixml handles into the package, so the
 * package must outlive them.
 */
#include "docx_segments.h"

#include <cstdio>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "docx_places.h"
#include "errors.h"

namespace mireval {

namespace {

bool has_tracked_changes(XmlPart& main) {
    const WordNames& w = main.w;
    bool found = false;
    struct Finder : pugi::xml_tree_walker {
        // A local struct cannot capture the function's variables, so they are handed over as
        // pointers before the traversal starts.
        const WordNames* w;
        bool* found;
        bool for_each(pugi::xml_node& n) override {
            if (w->is(n, "ins") || w->is(n, "del")) {
                *found = true;
                // Returning false ends the whole traversal, so the first change found is enough.
                return false;
            }
            return true;
        }
    } finder;
    finder.w = &w;
    finder.found = &found;
    main.xml.document_element().traverse(finder);
    return found;
}

using NodeSet = std::unordered_set<const void*>;

// Identity of a node: two handles to the same node give the same pointer, which lets the sets and
// maps below compare nodes rather than their contents. It holds only while the node stays in its
// tree.
const void* key(pugi::xml_node n) { return n.internal_object(); }

std::u32string deleted_text(const DocxParagraph& p) {
    std::u32string out;
    for (const DocxRun& r : p.deleted_runs()) out += r.text();
    return out;
}

// Every w:p below `root` in document order (a paragraph before the text box
// paragraphs inside its runs).
void collect_paragraphs(pugi::xml_node root, const WordNames& w, std::vector<pugi::xml_node>& out) {
    struct Finder : pugi::xml_tree_walker {
        const WordNames* w;
        std::vector<pugi::xml_node>* out;
        bool for_each(pugi::xml_node& n) override {
            if (w->is(n, "p")) out->push_back(n);
            return true;
        }
    } finder;
    finder.w = &w;
    finder.out = &out;
    root.traverse(finder);
}

// The climb begins at the parent, so the node itself never counts, and neither does `stop`. With
// the default empty `stop` it goes up to the document.
bool has_ancestor(pugi::xml_node n, const WordNames& w, std::string_view local,
                  pugi::xml_node stop = {}) {
    for (pugi::xml_node a = n.parent(); a && a != stop; a = a.parent())
        if (w.is(a, local)) return true;
    return false;
}

// The paragraphs of one part that the described walk did not read, with
// their mc:Fallback twins found and the tracked deletions of every paragraph.
class FurtherWalk {
  public:
    FurtherWalk(const NodeSet& covered, std::vector<WalkedSegment>& out, size_t& counter)
        : covered_(covered), out_(out), counter_(counter) {}

    void part(XmlPart& part, const char* kind) {
        const WordNames& w = part.w;
        std::vector<pugi::xml_node> paragraphs;
        collect_paragraphs(part.xml.document_element(), w, paragraphs);
        // Twins must be known before the loop below, which skips Fallback paragraphs that have one
        // and hands each Choice paragraph its twin.
        find_twins(paragraphs, w);
        for (pugi::xml_node p : paragraphs) {
            if (twinned_.count(key(p))) continue;
            const DocxParagraph para(p, &w);
            const pugi::xml_node twin = twin_of(p);
            // Covered paragraphs are left out here only for their current text. One already listed
            // as P gets no second segment for it, but still gives a DEL segment below when it has
            // deleted text.
            if (!covered_.count(key(p))) {
                std::u32string text = para.text();
                if (!text.empty()) add(place(p, w, kind), p, &part, std::move(text), twin);
            }
            std::u32string del = deleted_text(para);
            if (!del.empty()) add("DEL", p, &part, std::move(del), twin);
        }
    }

    // Lists an element when at least one of its direct children is character data or CDATA that is
    // not just white space. Indentation between elements therefore gives no segment.
    void custom_xml(XmlPart& part) {
        struct Finder : pugi::xml_tree_walker {
            std::vector<pugi::xml_node> elements;
            bool for_each(pugi::xml_node& n) override {
                if (n.type() != pugi::node_element) return true;
                for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
                    if (c.type() != pugi::node_pcdata && c.type() != pugi::node_cdata) continue;
                    const std::string_view v = c.value();
                    if (v.find_first_not_of(" \t\r\n") != std::string_view::npos) {
                        elements.push_back(n);
                        // Without this break, an element with text before and after a child
                        // element would be listed twice.
                        break;
                    }
                }
                return true;
            }
        } finder;
        // The traversal starts at the document, not at its root element, because pugixml visits
        // only the nodes below the starting one and the root element may hold text itself.
        part.xml.traverse(finder);
        for (pugi::xml_node e : finder.elements) add("XML", e, &part, xml_node_text(e), {});
    }

  private:
    void add(const char* kind, pugi::xml_node node, XmlPart* part, std::u32string text,
             pugi::xml_node twin) {
        // The number is taken only here, so skipped empty paragraphs use none up. Container and
        // paragraph are the same node for these segments.
        WalkedSegment s{_segment_id(kind, counter_++), kind, node, node, part, std::move(text)};
        s.twin = twin;
        out_.push_back(std::move(s));
    }

    // The text box test comes first, so a text box paragraph inside a table cell is TXB and not
    // NTC. Only the main part is walked as OTH, so a table paragraph in a footer stays FTR.
    static const char* place(pugi::xml_node p, const WordNames& w, const char* kind) {
        if (has_ancestor(p, w, "txbxContent")) return "TXB";
        if (std::string_view(kind) == "OTH" && has_ancestor(p, w, "tc")) return "NTC";
        return kind;
    }

    // A text box is stored twice: as a drawing in mc:Choice and as VML in
    // mc:Fallback. A Fallback paragraph reading exactly as the Choice
    // paragraph at the same place is that paragraph's twin; any other
    // Fallback paragraph is walked on its own.
    void find_twins(const std::vector<pugi::xml_node>& paragraphs, const WordNames& w) {
        std::unordered_map<const void*, std::vector<pugi::xml_node>> choice, fallback;
        // Keeps the alternates in document order, which the unordered maps do not.
        std::vector<const void*> alternates;
        for (pugi::xml_node p : paragraphs) {
            // The nearest mc:Choice or mc:Fallback decides.
            for (pugi::xml_node a = p.parent(); a; a = a.parent()) {
                if (a.type() != pugi::node_element) continue;
                const std::string_view local = docx_local_name(a.name());
                if (local == "Choice") {
                    // Choice and Fallback are siblings, so the address of their common parent ties
                    // the two lists together.
                    choice[key(a.parent())].push_back(p);
                    break;
                }
                if (local == "Fallback") {
                    auto& list = fallback[key(a.parent())];
                    if (list.empty()) alternates.push_back(key(a.parent()));
                    list.push_back(p);
                    break;
                }
            }
        }
        for (const void* alt : alternates) {
            const auto it = choice.find(alt);
            if (it == choice.end()) continue;
            const std::vector<pugi::xml_node>& fb_paragraphs = fallback[alt];
            const std::vector<pugi::xml_node>& ch_paragraphs = it->second;
            // Paragraphs are paired by position. With Choice texts A, B, C and Fallback texts A,
            // X, C, the first and third pairs become twins, while X is listed on its own; surplus
            // paragraphs on either side stay unpaired.
            for (size_t i = 0; i < fb_paragraphs.size() && i < ch_paragraphs.size(); ++i) {
                const DocxParagraph a(ch_paragraphs[i], &w), b(fb_paragraphs[i], &w);
                // The deletions must agree too, because a twin is also attached to the DEL
                // segment; a Fallback paragraph with other deletions would otherwise go unlisted.
                if (a.text() != b.text() || deleted_text(a) != deleted_text(b)) continue;
                twins_[key(ch_paragraphs[i])] = fb_paragraphs[i];
                twinned_.insert(key(fb_paragraphs[i]));
            }
        }
    }

    pugi::xml_node twin_of(pugi::xml_node p) const {
        const auto it = twins_.find(key(p));
        return it == twins_.end() ? pugi::xml_node() : it->second;
    }

    const NodeSet& covered_;
    std::vector<WalkedSegment>& out_;
    size_t& counter_;
    // From a Choice paragraph to its Fallback copy; twinned_ holds the copies themselves, which
    // part() skips.
    std::unordered_map<const void*, pugi::xml_node> twins_;
    NodeSet twinned_;
};

// Parts that hold WordprocessingML text beside the main part, by the type of
// the main part's relationship to them, in the order of the relationships.
std::vector<std::pair<std::string, const char*>> text_parts(DocxPackage& document) {
    static const std::pair<std::string_view, const char*> kinds[] = {
        {"header", "HDR"},   {"footer", "FTR"},   {"footnotes", "FTN"},
        {"endnotes", "ETN"}, {"comments", "CMT"}, {"glossaryDocument", "GLS"},
    };
    std::vector<std::pair<std::string, const char*>> out;
    // A part reached through two relationships is walked once. A second walk would list its
    // paragraphs again, since `covered` does not grow during the further walk.
    std::set<std::string> seen;
    const std::string main = document.main_part_name();
    for (const DocxRelationship& r : document.relationships(main)) {
        if (r.external) continue;
        const std::string_view rk = docx_relationship_kind(r.type);
        for (const auto& [name, kind] : kinds) {
            if (rk != name) continue;
            const auto target = docx_resolve_target(main, r.target);
            // A part the package does not hold is not copied either.
            if (target && document.has_entry(*target) && seen.insert(*target).second)
                out.emplace_back(*target, kind);
        }
    }
    return out;
}

// Position 10 is just past "customXml/". "customXml/item1.xml" matches; "customXml/itemProps1.xml"
// does not, nor does "customXml/_rels/item1.xml.rels", which has a further slash.
bool is_custom_xml_item(const std::string& name) {
    if (!name.starts_with("customXml/") || name.find('/', 10) != std::string::npos) return false;
    const std::string file = name.substr(10);
    return file.starts_with("item") && !file.starts_with("itemProps") && file.ends_with(".xml");
}

void walk_further(DocxPackage& document, std::vector<WalkedSegment>& out, size_t& counter) {
    NodeSet covered;
    for (const WalkedSegment& s : out) {
        // A cell segment carries an empty paragraph handle, so its paragraphs are read again from
        // the cell.
        if (s.kind == "C") {
            for (const DocxParagraph& p : DocxCell(s.container, &s.part->w).paragraphs())
                covered.insert(key(p.node()));
        } else {
            // For H and F this is only the first paragraph, so the others of that header or footer
            // turn up later as HDR or FTR.
            covered.insert(key(s.paragraph));
        }
    }
    FurtherWalk walk(covered, out, counter);
    walk.part(document.main_part(), "OTH");
    for (const auto& [name, kind] : text_parts(document)) walk.part(document.part(name), kind);
    for (const std::string& name : document.entry_names())
        if (is_custom_xml_item(name)) walk.custom_xml(document.part(name));

    // The glossary is not part of the masked copy.
    std::vector<std::string> kept_text_parts{document.main_part_name()};
    for (const auto& [name, kind] : text_parts(document))
        if (std::string_view(kind) != "GLS") kept_text_parts.push_back(name);
    for (DocxPlace& place : docx_places(document, kept_text_parts)) {
        WalkedSegment s{_segment_id(place.kind, counter++),
                        place.kind,
                        place.node,
                        place.node,
                        place.part,
                        std::move(place.text)};
        s.attribute = place.attribute;
        out.push_back(std::move(s));
    }
}

}  // namespace

bool _is_further_paragraph_kind(const std::string& kind) {
    // DEL is absent although its segment also points at a paragraph: its text comes from the
    // deleted runs, not from the paragraph's current text.
    static const std::set<std::string> kinds = {"HDR", "FTR", "NTC", "TXB", "FTN",
                                                "ETN", "CMT", "GLS", "OTH"};
    return kinds.count(kind) != 0;
}

std::string _segment_id(const std::string& kind, size_t number) {
    char digits[32];
    // Six digits are a minimum, not a limit: 12 gives "000012" and 1000000 keeps all seven digits.
    std::snprintf(digits, sizeof digits, "%06zu", number);
    return kind + digits;
}

std::vector<WalkedSegment> _walk_segments(DocxPackage& document) {
    std::vector<WalkedSegment> out;
    size_t counter = 0;
    auto add = [&](const char* kind, pugi::xml_node container, pugi::xml_node paragraph,
                   XmlPart* part, std::u32string text) {
        out.push_back(
            {_segment_id(kind, counter++), kind, container, paragraph, part, std::move(text)});
    };

    XmlPart& main = document.main_part();
    std::set<std::string> listed_parts;
    for (const DocxSection& section : document.sections()) {
        for (const char* kind : {"H", "F"}) {
            // A header or footer that cannot be read is left out, number and all.
            try {
                auto hf = kind[0] == 'H' ? document.default_header(section)
                                         : document.default_footer(section);
                // The part name is recorded before its paragraphs are looked at, so two sections
                // sharing one header give one H segment, and a header without paragraphs is not
                // tried again.
                if (!hf || !listed_parts.insert(hf->part->name).second) continue;
                const auto paragraphs = hf->paragraphs();
                if (paragraphs.empty()) continue;
                std::u32string text = paragraphs.front().text();
                add(kind, hf->root, paragraphs.front().node(), hf->part, std::move(text));
            } catch (const Error&) {
            }
        }
    }
    // Empty paragraphs and cells are listed here and take a number, unlike empty paragraphs in the
    // further walk.
    for (const DocxParagraph& p : document.body_paragraphs())
        add("P", p.node(), p.node(), &main, p.text());
    // Rows list each w:tc element once, so a merged cell is one segment.
    for (const DocxTable& table : document.body_tables())
        for (const DocxRow& row : table.rows())
            for (const DocxCell& cell : row.cells())
                add("C", cell.node(), pugi::xml_node(), &main, cell.text());
    // This has to come last, because it derives the covered paragraphs from the segments already
    // in `out`.
    walk_further(document, out, counter);
    return out;
}

DocxExtraction extract_docx_segments(const std::string& path) {
    DocxExtraction r;
    r.document = DocxPackage::open(path);
    if (has_tracked_changes(r.document->main_part()))
        r.warnings.emplace_back(WARNING_TRACK_CHANGES);
    for (WalkedSegment& s : _walk_segments(*r.document)) {
        Segment seg;
        seg.seg_id = std::move(s.seg_id);
        seg.kind = std::move(s.kind);
        seg.obj = s.container;
        // Offsets count char32_t units, and the end excludes the line feed. The texts "ab", "" and
        // "c" get the ranges 0-2, 3-3 and 4-5 in "ab\n\nc\n".
        seg.global_start = r.text.size();
        seg.global_end = seg.global_start + s.text.size();
        r.text += s.text;
        r.text.push_back(U'\n');
        // The move must follow the two uses of s.text above, its size and its append.
        seg.text = std::move(s.text);
        r.segments.push_back(std::move(seg));
    }
    return r;
}

}  // namespace mireval
