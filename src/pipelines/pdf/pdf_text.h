// PDF character positions and coordinate mapping: the analysis text of a PDF
// with one position record per character, and the geometry that turns a run
// of offsets into rectangles in page-image pixels.
//
// Text comes from poppler's layout analysis (one box per glyph, in points).
// Boxes are given in the coordinates of the displayed page: the crop box with
// the page rotation applied, origin at its bottom-left corner, y upwards --
// the same page that the renderer (pdf_render.h) draws, so that a box mapped
// with pdf_bbox_to_image_bbox lands on its glyph whatever the page's /Rotate
// or crop-box origin. All y-axis flips happen here.
//
// extract_text_with_positions gives poppler's own reading of a page; the
// raster route reads the characters of extract_page_glyphs through the
// layout stage instead (layout.h), which puts them in the order a person
// reads them.
//
// The analysis text of a page is its text lines in reading order, words
// separated by the spaces poppler inserts, every line ended by "\n", then one
// page separator "\n". Inserted spaces, line breaks and page separators are
// unpositioned (all four coordinates 0). Glyph text in the Kangxi and CJK
// radical blocks -- what broken ToUnicode maps of Japanese fonts produce for
// ordinary kanji -- is read as the ideograph it stands for.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace mireval {

// x0, y0, x1, y1.
using BBox = std::array<double, 4>;

struct CharPos {
    int page_idx = 0;
    char32_t ch = 0;  // the character itself
    double x0 = 0.0;  // left edge, points
    double y0 = 0.0;  // bottom edge, points
    double x1 = 0.0;  // right edge, points
    double y1 = 0.0;  // top edge, points

    bool is_positioned() const { return !(x0 == 0.0 && y0 == 0.0 && x1 == 0.0 && y1 == 0.0); }
};

struct ExtractionResult {
    std::u32string full_text;
    std::vector<CharPos> chars;                         // one per character of full_text
    std::vector<std::pair<double, double>> page_sizes;  // (width, height) in points, page order
};

// The boxes of an analysis text, kept for the rest of a run once its layout
// is done: per character its left and right edges and the index of its
// bottom and top edges, which the characters of a line share; the page of a
// character from runs of offsets. No character code, no page number per
// character: about 20 bytes a character where a CharPos takes 40, with every
// coordinate as it was.
class TextBoxes {
  public:
    TextBoxes() = default;
    explicit TextBoxes(const std::vector<CharPos>& chars);

    // Adds `chars` after the characters held (a document read page by page).
    void append(const std::vector<CharPos>& chars);
    // Room for `n` characters in all.
    void reserve(size_t n) {
        x_.reserve(n);
        band_.reserve(n);
    }

    size_t size() const { return x_.size(); }
    // Character i as a record without its code (ch is 0); all coordinates
    // are 0 for an unpositioned character, as in `chars`.
    CharPos at(size_t i) const;
    // Calls fn(const CharPos&) for every character of page `page_idx`.
    template <class F>
    void for_each_on_page(int page_idx, F&& fn) const {
        for (size_t r = 0; r < runs_.size(); ++r) {
            if (runs_[r].second != page_idx) continue;
            const size_t end = r + 1 < runs_.size() ? runs_[r + 1].first : x_.size();
            for (size_t i = runs_[r].first; i < end; ++i) fn(at_on(i, page_idx));
        }
    }

  private:
    friend class DeflatedTextBoxes;
    CharPos at_on(size_t i, int page_idx) const;

    std::vector<std::array<double, 2>> x_;      // x0, x1 of each character
    std::vector<uint32_t> band_;                // index in bands_ of each character
    std::vector<std::array<double, 2>> bands_;  // y0, y1; bands_[0] is (0, 0)
    std::vector<std::pair<size_t, int>> runs_;  // (first offset, page) at each change of page
    uint32_t last_band_ = 0;                    // band of the last positioned character
};

// Boxes held deflated for a time they are not read (while the engine
// analyses the text): the per-character arrays take a few bytes a character
// instead of 20, and come back exactly as they were.
class DeflatedTextBoxes {
  public:
    // Takes the arrays of `boxes`, leaving it empty.
    explicit DeflatedTextBoxes(TextBoxes&& boxes);
    TextBoxes inflate() const;
    size_t byte_size() const { return x_.size() + band_.size(); }

  private:
    size_t size_ = 0;
    std::vector<uint8_t> x_;     // TextBoxes::x_, deflated
    std::vector<uint8_t> band_;  // TextBoxes::band_, deflated
    std::vector<std::array<double, 2>> bands_;
    std::vector<std::pair<size_t, int>> runs_;
};

// A rectangle in page-image pixels, origin top-left, y downwards.
struct ImageRect {
    int page_idx = 0;
    double x0 = 0.0, y0 = 0.0, x1 = 0.0, y1 = 0.0;

    BBox as_tuple() const { return {x0, y0, x1, y1}; }
    // Whole pixels for drawing: x0, y0 truncated toward zero; x1, y1 moved to
    // the next whole number when they have a fractional part.
    std::array<int, 4> as_int_tuple() const;
    double width() const { return x1 - x0; }
    double height() const { return y1 - y0; }
};

// Throws DocumentError for a file that is missing ("cannot open"), damaged
// or not a PDF ("invalid pdf (corrupt ...)") or needs a password
// ("encrypted ... password"). No password is supplied.
ExtractionResult extract_text_with_positions(const std::string& src_path);

// One rectangle in points per visual line piece of [start, end): positioned
// characters on one page whose bottom edges lie within the tolerance (strictly
// less) of the piece's first character are merged. Empty for an invalid range.
std::vector<std::pair<int, BBox>> chars_to_pdf_rects(const std::vector<CharPos>& chars,
                                                     long long start, long long end,
                                                     double same_line_tolerance_pt = 2.0);
std::vector<std::pair<int, BBox>> chars_to_pdf_rects(const TextBoxes& boxes, long long start,
                                                     long long end,
                                                     double same_line_tolerance_pt = 2.0);

// Points (origin bottom-left) to pixels (origin top-left) at `dpi`; the result
// always has x0 <= x1 and y0 <= y1.
BBox pdf_bbox_to_image_bbox(const BBox& bbox_pdf, double page_height_pt, double dpi);

BBox pad_rect(const BBox& rect, double pad_px = 1.0);

struct PageGlyphs;

// The characters of every page with their boxes (points, bottom-left origin),
// blanks left out, for the layout stage (layout.h). A page whose boxes do not
// match its text one to one keeps that text as `unplaced_text`. Throws as
// extract_text_with_positions. With `stored_order`, poppler's own reading of
// the same pages (what extract_text_with_positions gives) is written there in
// the same pass.
std::vector<PageGlyphs> extract_page_glyphs(const std::string& src_path,
                                            ExtractionResult* stored_order = nullptr);

// The same one page at a time, so that a long document is never held whole
// in this form: fn(PageGlyphs&&, const ExtractionResult& stored_page) for
// every page in order, `stored_page` holding poppler's own reading of that
// page alone (what extract_text_with_positions gives for it).
void for_each_page_glyphs(
    const std::string& src_path,
    const std::function<void(PageGlyphs&&, const ExtractionResult& stored_page)>& fn);

// The analysis text of one page from poppler's text and its per-character
// layout rectangles (top-left origin, points) for a page `page_height` points
// high, appended to `out` (separator included). Exposed for tests.
void _append_page(ExtractionResult& out, int page_idx, const std::u32string& page_text,
                  const std::vector<BBox>& layout_rects_top_left, double page_height);

}  // namespace mireval
