/*
 * Compares two readings of the same PDF text by the glyphs their findings cover. Ranges of the
 * first reading are collected in a GlyphSet; each hit of the second is then looked up glyph by
 * glyph, and those with a glyph not in the set become findings, whose pages second_reading_note
 * lists.
 */
#include "second_reading.h"

#include <algorithm>

#include "page_coverage.h"

namespace mireval {

GlyphSet::Key GlyphSet::key_of(const CharPos& c) {
    return Key{c.page_idx, static_cast<float>(c.x0), static_cast<float>(c.y0),
               static_cast<float>(c.x1), static_cast<float>(c.y1)};
}

void GlyphSet::add_range(const TextBoxes& boxes, size_t start, size_t end) {
    // An end beyond the text is cut to its size, so callers may pass one that is too large.
    end = std::min(end, boxes.size());
    for (size_t i = start; i < end; ++i) {
        const CharPos c = boxes.at(i);
        if (!c.is_positioned()) continue;
        keys_.push_back(key_of(c));
        sorted_ = false;
    }
}

bool GlyphSet::contains(const CharPos& c) const {
    // Sorting waits for the first lookup after an addition, so a run of add_range() calls costs
    // one sort. binary_search needs the sorted order.
    if (!sorted_) {
        std::sort(keys_.begin(), keys_.end());
        keys_.erase(std::unique(keys_.begin(), keys_.end()), keys_.end());
        keys_.shrink_to_fit();
        sorted_ = true;
    }
    return std::binary_search(keys_.begin(), keys_.end(), key_of(c));
}

size_t GlyphSet::size() const {
    // Called only for its side effect: it sorts and removes duplicates, so the size counts
    // distinct glyphs.
    contains(CharPos{});
    return keys_.size();
}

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
            // Keeps the page of the first positioned glyph, even if the missed one comes later.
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
