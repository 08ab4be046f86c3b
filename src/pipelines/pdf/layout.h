// Reading order of a PDF page: the characters of a page with their boxes (from
// the text layer, or recognised on the page picture) in, the text a person
// reads out, with an exact map back to the characters.
//
// What the reader's text is:
// - horizontal lines read left to right, top to bottom; vertical lines (found
//   from the boxes: glyphs stacked in columns) read top to bottom, the columns
//   right to left;
// - a page whose lines fall into side-by-side columns of full lines is read
//   column by column; rows of short cells (a table) are read row by row, the
//   cells of a row separated by one blank;
// - a line that runs to the right edge of its block and is followed by a line
//   starting at the block's left edge is a soft wrap: the two are joined
//   without a break, so that a name or an address cut by the wrap is one
//   piece for the engine (its rectangles are still one per line piece);
// - a gap becomes a blank only when it is wider than the spacing a word
//   processor puts between Japanese and Latin letters or digits ("2025 年"
//   reads "2025年"); real blanks between words stay;
// - vertical presentation forms (U+FE10-FE19, U+FE30-FE44) and radical-block
//   characters (U+2E80-2EFF, U+2F00-2FDF) read as the character they show.
//
// Inserted blanks, line breaks and the page separator are unpositioned
// CharPos records (all coordinates 0), exactly as in pdf_text.h, so the
// result is an ExtractionResult that the rest of the route uses unchanged.
// Pure functions: no PDF, no Qt.
#pragma once

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pdf_text.h"

namespace mireval {

// The characters of one page. `glyphs` are positioned records (PDF points,
// origin bottom-left, y up) in the order the source gave them; blanks are not
// needed (gaps are measured). `unplaced_text` is text of the page whose boxes
// could not be trusted: it is read after the glyphs, unpositioned, so that
// its findings are flagged for review rather than painted in the wrong place.
struct PageGlyphs {
    int page_idx = 0;
    double width = 0.0;   // points
    double height = 0.0;  // points
    std::vector<CharPos> glyphs;
    std::u32string unplaced_text;
};

struct LayoutResult {
    ExtractionResult text;
    // One entry per character of text.full_text: the index of its glyph in
    // its page's `glyphs`, or -1 for an inserted or unplaced character.
    std::vector<long long> source;
};

// Every page in order; each page's text ends with its lines' line break and
// the page separator "\n".
LayoutResult layout_document(const std::vector<PageGlyphs>& pages);

// The same for a document read one page at a time, in two passes: every
// page's extent first (add_extent, in any order), then each page laid out
// (layout_page) in the measure that pages of its size share -- what
// layout_document gives, page by page.
class DocumentLayout {
  public:
    void add_extent(const PageGlyphs& page);
    void layout_page(const PageGlyphs& page, LayoutResult& out) const;

  private:
    // Page size -> right edge of horizontal lines, depth of vertical ones.
    std::unordered_map<long long, std::pair<double, double>> measures_;
};

// One page appended to `out` (page size and separator included).
void layout_page(const PageGlyphs& page, LayoutResult& out);

// The character a glyph shows: vertical presentation forms as their
// horizontal counterparts (U+FE13 "︓" as "："), radical-block characters as
// the unified ideograph (U+2ED1 "⻑" as "長"); anything else unchanged.
char32_t fold_shown_char(char32_t c);

}  // namespace mireval
