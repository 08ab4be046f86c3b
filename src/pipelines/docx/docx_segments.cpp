#include "docx_segments.h"

#include <cstdio>
#include <set>

#include "errors.h"

namespace mireval {

namespace {

bool has_tracked_changes(XmlPart& main) {
    const WordNames& w = main.w;
    bool found = false;
    struct Finder : pugi::xml_tree_walker {
        const WordNames* w;
        bool* found;
        bool for_each(pugi::xml_node& n) override {
            if (w->is(n, "ins") || w->is(n, "del")) {
                *found = true;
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

}  // namespace

std::string _segment_id(const std::string& kind, size_t number) {
    char digits[32];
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
                if (!hf || !listed_parts.insert(hf->part->name).second) continue;
                const auto paragraphs = hf->paragraphs();
                if (paragraphs.empty()) continue;
                std::u32string text = paragraphs.front().text();
                add(kind, hf->root, paragraphs.front().node(), hf->part, std::move(text));
            } catch (const Error&) {
            }
        }
    }
    for (const DocxParagraph& p : document.body_paragraphs())
        add("P", p.node(), p.node(), &main, p.text());
    // Rows list each w:tc element once, so a merged cell is one segment.
    for (const DocxTable& table : document.body_tables())
        for (const DocxRow& row : table.rows())
            for (const DocxCell& cell : row.cells())
                add("C", cell.node(), pugi::xml_node(), &main, cell.text());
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
        seg.global_start = r.text.size();
        seg.global_end = seg.global_start + s.text.size();
        r.text += s.text;
        r.text.push_back(U'\n');
        seg.text = std::move(s.text);
        r.segments.push_back(std::move(seg));
    }
    return r;
}

}  // namespace mireval
