/*
 * Reads a PDF's text through poppler and turns it into per-character records in points with a
 * bottom-left origin, then turns ranges of those characters into rectangles. for_each_page_text
 * drives the extraction: it keeps the document open, loads one page at a time and hands it to a
 * callback, and the public extractors differ only in what that callback builds. Stored order goes
 * through _append_page, layout input through page_glyphs_of. The coordinates can then be packed
 * into TextBoxes and deflated while idle. chars_to_pdf_rects accepts plain or packed records, and
 * pdf_bbox_to_image_bbox takes its rectangles to top-left pixels.
 */
#include "pdf_text.h"

#include <poppler.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>

#include "deflated.h"
#include "errors.h"
#include "layout.h"
#include "text/normalize.h"
#include "text/utf.h"

namespace mireval {

namespace {

struct GObjectUnref {
    void operator()(gpointer p) const {
        if (p) g_object_unref(p);
    }
};
using DocumentPtr = std::unique_ptr<PopplerDocument, GObjectUnref>;
using PagePtr = std::unique_ptr<PopplerPage, GObjectUnref>;

// Strings from GLib and poppler's text call are allocated by GLib, so they must go back through
// g_free, not delete.
struct GFreeDeleter {
    void operator()(gpointer p) const { g_free(p); }
};

std::string describe_poppler_error(const GError* error, const std::string& path) {
    const std::string detail =
        error && error->message ? std::string(" (") + error->message + ")" : "";
    // Error codes are unique only within their domain, so the domain is compared first. A null
    // error, or one from another domain, ends in the "invalid pdf" message.
    if (error && error->domain == POPPLER_ERROR) {
        switch (error->code) {
            case POPPLER_ERROR_ENCRYPTED:
                return "PDF is encrypted and needs a password to open: " + path + detail;
            case POPPLER_ERROR_OPEN_FILE:
                return "cannot open PDF: " + path + detail;
            default:
                break;
        }
    }
    return "invalid pdf (corrupt or not a PDF file): " + path + detail;
}

DocumentPtr open_document(const std::string& src_path) {
    namespace fs = std::filesystem;
    // With an error_code the filesystem calls report failure by value instead of throwing
    // filesystem_error, so callers see only DocumentError for a bad path.
    std::error_code ec;
    if (!fs::is_regular_file(src_path, ec))
        throw DocumentError("cannot open PDF (file not found or not a file): " + src_path);
    // Poppler opens a URI, and g_filename_to_uri accepts only absolute paths.
    const std::string absolute = fs::absolute(src_path, ec).string();
    GError* error = nullptr;
    std::unique_ptr<gchar, GFreeDeleter> uri(g_filename_to_uri(absolute.c_str(), nullptr, &error));
    if (!uri) {
        // The text is copied before g_error_free, which releases error->message.
        const std::string msg = "cannot open PDF: " + src_path +
                                (error ? std::string(" (") + error->message + ")" : "");
        if (error) g_error_free(error);
        throw DocumentError(msg);
    }
    DocumentPtr doc(poppler_document_new_from_file(uri.get(), nullptr, &error));
    if (!doc) {
        const std::string msg = describe_poppler_error(error, src_path);
        if (error) g_error_free(error);
        throw DocumentError(msg);
    }
    if (error) g_error_free(error);
    return doc;
}

// Fonts whose ToUnicode map was built from a reverse cmap lookup often name a
// kanji by its radical twin (U+2F2D for 山); the analyzer only knows the
// unified ideograph, so those code points are read as the ideograph.
char32_t fold_radical(char32_t c) {
    // One code point always gives one code point, so folding never shifts text offsets against the
    // boxes.
    const bool radical = (c >= 0x2E80 && c <= 0x2EFF) || (c >= 0x2F00 && c <= 0x2FDF);
    return radical ? fold_shown_char(c) : c;
}

// Wider than the space and "\n" test in _append_page: a tab or an ideographic space (U+3000) is
// left out of the layout glyphs but can keep its box in the stored order.
bool is_blank(char32_t c) { return c == U' ' || c == U'\n' || c == U'\t' || c == U'\r' || c == 0x3000 || c == 0xA0; }

// Grows full_text and chars together, which keeps offset i valid in both. The coordinates stay 0,
// the mark of an unpositioned character.
void push_unpositioned(ExtractionResult& out, int page_idx, char32_t c) {
    out.full_text.push_back(c);
    CharPos cp;
    cp.page_idx = page_idx;
    cp.ch = c;
    out.chars.push_back(cp);
}

}  // namespace

// For example x0 = 10.7 gives 10, x1 = 20.2 gives 21 and x1 = 20.0 stays 20. Values must fit in an
// int, as the casts do not check.
std::array<int, 4> ImageRect::as_int_tuple() const {
    auto floor_edge = [](double v) { return static_cast<int>(std::trunc(v)); };
    auto outer_edge = [](double v) {
        const double whole = std::trunc(v);
        return static_cast<int>(whole) + (v != whole ? 1 : 0);
    };
    return {floor_edge(x0), floor_edge(y0), outer_edge(x1), outer_edge(y1)};
}

void _append_page(ExtractionResult& out, int page_idx, const std::u32string& page_text,
                  const std::vector<BBox>& layout_rects_top_left, double page_height) {
    // The boxes are trusted only when poppler gave exactly one per character;
    // otherwise the page's characters stay unpositioned and every finding on
    // it is flagged for review instead of being painted in the wrong place.
    const bool aligned = layout_rects_top_left.size() == page_text.size();
    for (size_t i = 0; i < page_text.size(); ++i) {
        const char32_t c = page_text[i];
        if (c == U' ' || c == U'\n' || !aligned) {
            push_unpositioned(out, page_idx, fold_radical(c));
            continue;
        }
        const BBox& r = layout_rects_top_left[i];
        CharPos cp;
        cp.page_idx = page_idx;
        cp.ch = fold_radical(c);
        cp.x0 = r[0];
        cp.x1 = r[2];
        // The flip also swaps the edges: on a page 842 high, a box from 100 to 112 below the top
        // gets y0 = 730 and y1 = 742.
        cp.y0 = page_height - r[3];
        cp.y1 = page_height - r[1];
        out.full_text.push_back(cp.ch);
        out.chars.push_back(cp);
    }
    // Every text line ends with a line break, the page's last one included.
    if (!page_text.empty() && page_text.back() != U'\n') push_unpositioned(out, page_idx, U'\n');
    // Added even for an empty page, so a page always contributes at least one character. Text "AB"
    // becomes A, B, "\n", "\n".
    push_unpositioned(out, page_idx, U'\n');
}

namespace {

// Poppler's text of one page with one layout rectangle per character (top-
// left origin, points); rects is empty when poppler gives none.
struct PopplerPageText {
    bool loaded = false;
    double width = 0.0, height = 0.0;
    std::u32string text;
    std::vector<BBox> rects;
};

// Calls fn for every page index in order, including pages that fail to load, so results pushed per
// call line up with page numbers. The page data lives only for that call; fn must copy what it
// keeps.
template <class F>
void for_each_page_text(const std::string& src_path, F&& fn) {
    DocumentPtr doc = open_document(src_path);
    const int n = poppler_document_get_n_pages(doc.get());
    for (int p = 0; p < n; ++p) {
        PopplerPageText t;
        PagePtr page(poppler_document_get_page(doc.get(), p));
        if (page) {
            t.loaded = true;
            poppler_page_get_size(page.get(), &t.width, &t.height);
            // One unreadable dimension voids both, giving the (0, 0) that stands for an unknown
            // size.
            if (!std::isfinite(t.width) || !std::isfinite(t.height)) t.width = t.height = 0.0;
            std::unique_ptr<char, GFreeDeleter> text(poppler_page_get_text(page.get()));
            t.text = text ? from_utf8(text.get()) : std::u32string();
            PopplerRectangle* layout = nullptr;
            guint n_rects = 0;
            if (!t.text.empty() && poppler_page_get_text_layout(page.get(), &layout, &n_rects) &&
                layout) {
                t.rects.reserve(n_rects);
                for (guint i = 0; i < n_rects; ++i)
                    t.rects.push_back({layout[i].x1, layout[i].y1, layout[i].x2, layout[i].y2});
            }
            // Reached also when the layout call was skipped or gave nothing; g_free ignores null.
            g_free(layout);
        }
        fn(p, t);
    }
}

// Adds exactly one page_sizes entry per call, so page_sizes[p] belongs to page p only when the
// pages are appended in order from 0 to an empty result.
void append_page_text(ExtractionResult& out, int p, const PopplerPageText& t) {
    if (!t.loaded) {
        // A page poppler cannot load has no text; its size is unknown.
        out.page_sizes.emplace_back(0.0, 0.0);
        push_unpositioned(out, p, U'\n');
        return;
    }
    out.page_sizes.emplace_back(t.width, t.height);
    _append_page(out, p, t.text, t.rects, t.height);
}

}  // namespace

ExtractionResult extract_text_with_positions(const std::string& src_path) {
    ExtractionResult out;
    for_each_page_text(src_path,
                       [&out](int p, const PopplerPageText& t) { append_page_text(out, p, t); });
    return out;
}

namespace {

// Characters keep the code poppler gave: unlike _append_page, no radical is folded here.
PageGlyphs page_glyphs_of(int p, const PopplerPageText& t) {
    PageGlyphs page;
    page.page_idx = p;
    page.width = t.width;
    page.height = t.height;
    // As in _append_page: boxes are trusted only one per character.
    if (t.rects.size() != t.text.size()) {
        // The text is kept whole, blanks included, and glyphs stays empty.
        page.unplaced_text = t.text;
    } else {
        for (size_t i = 0; i < t.text.size(); ++i) {
            if (is_blank(t.text[i])) continue;
            const BBox& r = t.rects[i];
            CharPos cp;
            cp.page_idx = p;
            cp.ch = t.text[i];
            cp.x0 = r[0];
            cp.x1 = r[2];
            cp.y0 = t.height - r[3];
            cp.y1 = t.height - r[1];
            // A glyph whose four coordinates all come out as 0 would read as unpositioned, so it
            // is dropped.
            if (cp.is_positioned()) page.glyphs.push_back(cp);
        }
    }
    return page;
}

}  // namespace

std::vector<PageGlyphs> extract_page_glyphs(const std::string& src_path,
                                            ExtractionResult* stored_order) {
    std::vector<PageGlyphs> pages;
    for_each_page_text(src_path, [&pages, stored_order](int p, const PopplerPageText& t) {
        // Appends without clearing, so the caller should pass an empty result. Both forms come
        // from the same poppler reading of the page.
        if (stored_order) append_page_text(*stored_order, p, t);
        pages.push_back(page_glyphs_of(p, t));
    });
    return pages;
}

void for_each_page_glyphs(
    const std::string& src_path,
    const std::function<void(PageGlyphs&&, const ExtractionResult& stored_page)>& fn) {
    for_each_page_text(src_path, [&fn](int p, const PopplerPageText& t) {
        // Fresh for each page, so its offsets restart at 0 and its single page size is at index 0,
        // while page_idx in the records is still the document's page number.
        ExtractionResult stored_page;
        append_page_text(stored_page, p, t);
        fn(page_glyphs_of(p, t), stored_page);
    });
}

TextBoxes::TextBoxes(const std::vector<CharPos>& chars) {
    append(chars);
    runs_.shrink_to_fit();
    bands_.shrink_to_fit();
}

void TextBoxes::append(const std::vector<CharPos>& chars) {
    x_.reserve(x_.size() + chars.size());
    band_.reserve(band_.size() + chars.size());
    // Band 0 must exist before any real band: index 0 marks a character with no vertical extent,
    // and last_band_ == 0 means no band has been opened yet.
    if (bands_.empty()) bands_.push_back({0.0, 0.0});
    // A reference to the member, so a line may continue from one append call to the next.
    uint32_t& last = last_band_;
    const size_t first = x_.size();
    for (size_t k = 0; k < chars.size(); ++k) {
        const CharPos& c = chars[k];
        const size_t i = first + k;
        // A page that comes back later opens a second run; for_each_on_page scans all runs and so
        // still finds both.
        if (runs_.empty() || runs_.back().second != c.page_idx) runs_.emplace_back(i, c.page_idx);
        x_.push_back({c.x0, c.x1});
        uint32_t band = 0;
        if (c.y0 != 0.0 || c.y1 != 0.0) {
            // Blanks and line breaks between the characters of a line do
            // not start a new band.
            if (last == 0 || bands_[last][0] != c.y0 || bands_[last][1] != c.y1) {
                // Edges are compared exactly, so coordinates read back unchanged. Two glyphs at
                // 730 to 742 with a space between them get bands 1, 0, 1 and add a single entry to
                // bands_.
                last = static_cast<uint32_t>(bands_.size());
                bands_.push_back({c.y0, c.y1});
            }
            band = last;
        }
        band_.push_back(band);
    }
}

CharPos TextBoxes::at_on(size_t i, int page_idx) const {
    CharPos c;
    c.page_idx = page_idx;
    c.x0 = x_[i][0];
    c.x1 = x_[i][1];
    c.y0 = bands_[band_[i]][0];
    c.y1 = bands_[band_[i]][1];
    return c;
}

CharPos TextBoxes::at(size_t i) const {
    // Finds the first run starting after i; the one before it holds i. With runs starting at 0
    // (page 0) and 50 (page 1), i = 49 gives page 0 and i = 50 gives page 1.
    const auto run = std::upper_bound(runs_.begin(), runs_.end(), i,
                                      [](size_t k, const auto& r) { return k < r.first; });
    return at_on(i, run == runs_.begin() ? 0 : std::prev(run)->second);
}

DeflatedTextBoxes::DeflatedTextBoxes(TextBoxes&& boxes)
    : size_(boxes.size()), bands_(std::move(boxes.bands_)), runs_(std::move(boxes.runs_)) {
    if (size_ > 0) {
        x_ = deflate_bytes(boxes.x_.data(), size_ * sizeof boxes.x_[0]);
        band_ = deflate_bytes(boxes.band_.data(), size_ * sizeof boxes.band_[0]);
    }
    // Also resets last_band_, which would otherwise index into the moved-out bands_ if the object
    // were appended to again.
    boxes = TextBoxes();
}

TextBoxes DeflatedTextBoxes::inflate() const {
    TextBoxes boxes;
    boxes.x_.resize(size_);
    boxes.band_.resize(size_);
    if (size_ > 0) {
        inflate_bytes(x_, boxes.x_.data(), size_ * sizeof boxes.x_[0]);
        inflate_bytes(band_, boxes.band_.data(), size_ * sizeof boxes.band_[0]);
    }
    // Copied, not moved, so inflate can be called repeatedly. last_band_ stays 0, so a later
    // append opens a new band even on the same line, with the coordinates still right.
    boxes.bands_ = bands_;
    boxes.runs_ = runs_;
    return boxes;
}

namespace {

// One rectangle per visual line piece of characters [start, end) of a text
// of `size` characters, character i read by char_at(i).
template <class CharAt>
std::vector<std::pair<int, BBox>> line_piece_rects(size_t size, CharAt&& char_at, long long start,
                                                   long long end,
                                                   double same_line_tolerance_pt) {
    std::vector<std::pair<int, BBox>> rects;
    // A range reaching outside the text is rejected whole, not clamped.
    if (start < 0 || end > static_cast<long long>(size) || start >= end) return rects;
    bool have_box = false;
    int page = 0;
    double y_ref = 0.0;
    BBox box{};
    for (long long i = start; i < end; ++i) {
        const CharPos c = char_at(static_cast<size_t>(i));
        // Skipped without closing the piece, so spaces do not split a line. A line break does not
        // either; only a change of page or bottom edge does.
        if (!c.is_positioned()) continue;
        // y_ref stays at the piece's first character, so small steps cannot add up: with tolerance
        // 2, bottoms 100, 101.5 and 103 give two pieces, the last starting at 103. Horizontal gaps
        // are not considered.
        if (have_box && c.page_idx == page && std::fabs(c.y0 - y_ref) < same_line_tolerance_pt) {
            box[0] = std::min(box[0], c.x0);
            box[1] = std::min(box[1], c.y0);
            box[2] = std::max(box[2], c.x1);
            box[3] = std::max(box[3], c.y1);
            continue;
        }
        if (have_box) rects.emplace_back(page, box);
        box = {c.x0, c.y0, c.x1, c.y1};
        page = c.page_idx;
        y_ref = c.y0;
        have_box = true;
    }
    if (have_box) rects.emplace_back(page, box);
    return rects;
}

}  // namespace

std::vector<std::pair<int, BBox>> chars_to_pdf_rects(const std::vector<CharPos>& chars,
                                                     long long start, long long end,
                                                     double same_line_tolerance_pt) {
    return line_piece_rects(
        chars.size(), [&chars](size_t i) -> const CharPos& { return chars[i]; }, start, end,
        same_line_tolerance_pt);
}

std::vector<std::pair<int, BBox>> chars_to_pdf_rects(const TextBoxes& boxes, long long start,
                                                     long long end,
                                                     double same_line_tolerance_pt) {
    return line_piece_rects(
        boxes.size(), [&boxes](size_t i) { return boxes.at(i); }, start, end,
        same_line_tolerance_pt);
}

// At 144 dpi (s = 2) on a page 720 high, the box (10, 700, 20, 712) becomes (20, 16, 40, 40). The
// swaps put reversed input edges in order.
BBox pdf_bbox_to_image_bbox(const BBox& bbox_pdf, double page_height_pt, double dpi) {
    const double s = dpi / 72.0;
    double x0 = bbox_pdf[0] * s, x1 = bbox_pdf[2] * s;
    double y0 = (page_height_pt - bbox_pdf[3]) * s, y1 = (page_height_pt - bbox_pdf[1]) * s;
    if (x1 < x0) std::swap(x0, x1);
    if (y1 < y0) std::swap(y0, y1);
    return {x0, y0, x1, y1};
}

// Not clamped to the image: a left edge at 0 padded by 1 becomes -1.
BBox pad_rect(const BBox& rect, double pad_px) {
    return {rect[0] - pad_px, rect[1] - pad_px, rect[2] + pad_px, rect[3] + pad_px};
}

}  // namespace mireval
