#include "second_reading.h"

#include <algorithm>
#include <functional>

#include "page_coverage.h"

namespace mireval {

namespace {

std::array<double, 5> key_of(const CharPos& c) {
    return {static_cast<double>(c.page_idx), c.x0, c.y0, c.x1, c.y1};
}

}  // namespace

size_t GlyphSet::KeyHash::operator()(const std::array<double, 5>& k) const {
    size_t h = 0;
    for (double v : k) h = h * 1000003u ^ std::hash<double>{}(v);
    return h;
}

void GlyphSet::add_range(const TextBoxes& boxes, size_t start, size_t end) {
    end = std::min(end, boxes.size());
    for (size_t i = start; i < end; ++i) {
        const CharPos c = boxes.at(i);
        if (c.is_positioned()) keys_.insert(key_of(c));
    }
}

bool GlyphSet::contains(const CharPos& c) const { return keys_.count(key_of(c)) > 0; }

std::vector<SecondReadingFinding> findings_only_in_second_reading(
    const std::vector<Hit>& second_hits, const TextBoxes& second_boxes,
    const GlyphSet& first_reading) {
    std::vector<SecondReadingFinding> out;
    for (const Hit& hit : second_hits) {
        if (hit.reason.rfind("keep", 0) == 0) continue;
        const size_t end = std::min(hit.end, second_boxes.size());
        bool positioned = false, missed = false;
        int page = 0;
        for (size_t i = hit.start; i < end; ++i) {
            const CharPos c = second_boxes.at(i);
            if (!c.is_positioned()) continue;
            if (!positioned) page = c.page_idx;
            positioned = true;
            if (!first_reading.contains(c)) missed = true;
        }
        if (!missed) continue;
        out.push_back(SecondReadingFinding{hit.start, hit.end, page, std::string(hit.entity_type),
                                           hit.original});
    }
    return out;
}

std::string second_reading_note(const std::vector<SecondReadingFinding>& findings) {
    std::vector<int> pages;
    for (const SecondReadingFinding& f : findings) pages.push_back(f.page_idx + 1);
    std::sort(pages.begin(), pages.end());
    pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
    return page_list_note("info:pdf_second_reading_only", pages);
}

}  // namespace mireval
