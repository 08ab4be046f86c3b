#include "layout.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>

#include "text/normalize.h"

namespace mireval {

namespace {

// Radical-block characters that show a whole kanji, read as that kanji.
// Fonts whose ToUnicode map was built by a reverse cmap lookup name 長 by
// its radical twin U+2ED1; NFKC leaves most of this block alone.
constexpr std::pair<char32_t, char32_t> RADICAL_SUPPLEMENT[] = {
    {0x2E8C, 0x5C0F}, {0x2E8D, 0x5C0F}, {0x2E95, 0x5F50}, {0x2E9D, 0x6708}, {0x2E9F, 0x6BCD},
    {0x2EA0, 0x6C11}, {0x2EA2, 0x6C3A}, {0x2EA7, 0x725B}, {0x2EA9, 0x738B}, {0x2EAC, 0x793A},
    {0x2EAF, 0x7CF8}, {0x2EB6, 0x7F8A}, {0x2EBC, 0x8089}, {0x2EBD, 0x81FC}, {0x2EC1, 0x864E},
    {0x2EC4, 0x897F}, {0x2EC6, 0x89D2}, {0x2ECA, 0x8DB3}, {0x2ED1, 0x9577}, {0x2ED7, 0x96E8},
    {0x2ED8, 0x9752}, {0x2EDD, 0x98DF}, {0x2EDF, 0x98E0}, {0x2EE3, 0x9AA8}, {0x2EE4, 0x9B3C},
    {0x2EE8, 0x9EA6}, {0x2EE9, 0x9EC4}, {0x2EEB, 0x6589}, {0x2EED, 0x6B6F}, {0x2EEF, 0x7ADC},
    {0x2EF1, 0x9F9C}, {0x2EF2, 0x4E80}, {0x2EF3, 0x9F9F},
};

// Vertical presentation forms as the horizontal characters they stand for
// in Japanese text (the full-width forms, not NFKC's ASCII).
constexpr std::pair<char32_t, char32_t> VERTICAL_FORMS[] = {
    {0xFE10, 0xFF0C}, {0xFE11, 0x3001}, {0xFE12, 0x3002}, {0xFE13, 0xFF1A}, {0xFE14, 0xFF1B},
    {0xFE15, 0xFF01}, {0xFE16, 0xFF1F}, {0xFE17, 0x3016}, {0xFE18, 0x3017}, {0xFE19, 0x2026},
    {0xFE30, 0x2025}, {0xFE31, 0x2014}, {0xFE32, 0x2013}, {0xFE33, 0xFF3F}, {0xFE34, 0xFF3F},
    {0xFE35, 0xFF08}, {0xFE36, 0xFF09}, {0xFE37, 0xFF5B}, {0xFE38, 0xFF5D}, {0xFE39, 0x3014},
    {0xFE3A, 0x3015}, {0xFE3B, 0x3010}, {0xFE3C, 0x3011}, {0xFE3D, 0x300A}, {0xFE3E, 0x300B},
    {0xFE3F, 0x3008}, {0xFE40, 0x3009}, {0xFE41, 0x300C}, {0xFE42, 0x300D}, {0xFE43, 0x300E},
    {0xFE44, 0x300F}, {0xFE47, 0xFF3B}, {0xFE48, 0xFF3D},
};

template <size_t N>
char32_t lookup(const std::pair<char32_t, char32_t> (&table)[N], char32_t c) {
    const auto* it = std::lower_bound(std::begin(table), std::end(table), c,
                                      [](const auto& e, char32_t k) { return e.first < k; });
    return it != std::end(table) && it->first == c ? it->second : c;
}

// Letters a word processor sets in the Japanese font's full width; the
// spacing rule between scripts applies between these and everything else.
bool is_wide(char32_t c) {
    return (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
           (c >= 0xFE10 && c <= 0xFE4F) || (c >= 0xFF01 && c <= 0xFF60) ||
           (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x20000 && c <= 0x3FFFF);
}

// Gaps, in ems of the line (the width of its full-width letters; glyph box
// heights differ between producers, widths do not). Word processors leave
// a quarter em between full-width letters and Latin letters or digits, and
// a blank of a Japanese font is about as wide, so at such a boundary no gap
// short of a third of an em is a blank; between two full-width letters or
// two Latin letters any visible gap is one.
constexpr double BLANK_GAP_SCRIPTS = 0.34;
constexpr double BLANK_GAP_SAME = 0.2;
// Upright glyphs of vertical lines often sit in cells with room between
// them; only a gap of nearly half an em is a blank there.
constexpr double BLANK_GAP_VERTICAL = 0.4;
// Glyphs stand closer along their line than across lines: a glyph is in a
// vertical line when its neighbour below is nearer than the one beside it,
// by this margin. Columns set solid (LibreOffice's vertical pages, 1.15 ems
// apart) and horizontal lines set close (a report writer's 1.17 ems) are both
// read the way they run.
constexpr double VERTICAL_PITCH_RATIO = 1.05;
constexpr double FRAGMENT_GAP = 1.2;  // cells and columns are separate pieces
constexpr double WRAP_SLACK = 3.0;    // a wrapped line ends this close to its block's edge
constexpr double WRAP_INDENT = 0.6;   // a continued line starts this close to the block's left
constexpr double WRAP_PITCH = 1.2;    // at most this gap between a line and its continuation

struct Item {
    double x0, y0, x1, y1;  // reading space: rows top (y large) to bottom, left to right
    double size;            // the larger side of the glyph box
    long long src;          // index in the page's glyphs
    char32_t ch;            // folded
};

struct Row {
    std::vector<int> items;
    double ref_y0, ref_y1;  // band of the row's first glyph
    double ref_em;          // its nominal size (nominal_size)
    bool reversed = false;  // the source runs against the reading direction
};

struct Block {
    std::vector<int> frags;
    double right;         // right edge of the block's measure
    bool column = false;  // one of side-by-side columns: its measure is known
};

struct Fragment {
    int row;
    std::vector<int> items;  // left to right
    double x0, x1, y0, y1, size;
};

// Commas, stops and brackets: in vertical lines a word processor raises them
// to the top right of their cell or turns them, so their boxes stand beside
// the glyph before them instead of below it. They neither make a neighbour
// into a horizontal line nor start a line of their own.
bool is_side_mark(char32_t c) {
    switch (c) {
        case U'、':
        case U'。':
        case U'，':
        case U'．':
        case U'（':
        case U'）':
        case U'「':
        case U'」':
        case U'『':
        case U'』':
        case U'【':
        case U'】':
        case U'〔':
        case U'〕':
            return true;
        default:
            return (c >= 0xFE10 && c <= 0xFE19) || (c >= 0xFE35 && c <= 0xFE44);
    }
}

// The size of the font a glyph is set in, as far as its box tells: producers
// give boxes from the font's ascent and descent, which some fonts (and some
// report writers) make two or three times the size, taller than the line
// pitch; the width of a full-width letter is its size, and a Latin letter or
// digit is at least half as wide as the size.
double nominal_size(const Item& it) {
    const double h = it.y1 - it.y0, w = it.x1 - it.x0;
    return std::max(std::min(h, is_wide(it.ch) ? w : 2 * w), 0.01);
}

double median_of(std::vector<double> v, double fallback) {
    if (v.empty()) return fallback;
    const size_t mid = v.size() / 2;
    std::nth_element(v.begin(), v.begin() + static_cast<long>(mid), v.end());
    return v[mid];
}

// True for glyphs that sit in vertical lines: a glyph close above or below
// (overlapping it horizontally) and nothing closer beside it, with at least
// one such neighbour that is vertical too (so a lone glyph under a
// horizontal line -- a seal mark "印" -- stays horizontal).
std::vector<char> vertical_glyphs(const std::vector<CharPos>& g) {
    const size_t n = g.size();
    std::vector<char> vertical(n, 0);
    if (n < 2) return vertical;
    std::vector<double> sizes(n);
    for (size_t i = 0; i < n; ++i)
        sizes[i] = std::max(std::fabs(g[i].x1 - g[i].x0), std::fabs(g[i].y1 - g[i].y0));
    double cell = median_of(sizes, 10.0);
    if (!(cell > 0.01)) cell = 10.0;
    auto key = [](long long ix, long long iy) { return (ix << 32) ^ (iy & 0xffffffffLL); };
    auto cx = [&](size_t i) { return (g[i].x0 + g[i].x1) / 2; };
    auto cy = [&](size_t i) { return (g[i].y0 + g[i].y1) / 2; };
    std::unordered_map<long long, std::vector<int>> grid;
    grid.reserve(n);
    for (size_t i = 0; i < n; ++i)
        grid[key(static_cast<long long>(std::floor(cx(i) / cell)),
                 static_cast<long long>(std::floor(cy(i) / cell)))]
            .push_back(static_cast<int>(i));

    std::vector<char> raw(n, 0), isolated(n, 0);
    std::vector<std::vector<int>> stacked(n), beside(n);
    constexpr double INF = std::numeric_limits<double>::infinity();
    for (size_t i = 0; i < n; ++i) {
        const double wi = std::fabs(g[i].x1 - g[i].x0), hi = std::fabs(g[i].y1 - g[i].y0);
        const double size = std::max(sizes[i], 0.01);
        const long long ix = static_cast<long long>(std::floor(cx(i) / cell));
        const long long iy = static_cast<long long>(std::floor(cy(i) / cell));
        // Distances between centres: boxes of neighbouring horizontal lines
        // often overlap (poppler's boxes are taller than the line pitch), so
        // box gaps say little; the pitch along a line and across lines does.
        double dx = INF, dy = INF;
        for (long long gx = -2; gx <= 2; ++gx) {
            for (long long gy = -2; gy <= 2; ++gy) {
                auto it = grid.find(key(ix + gx, iy + gy));
                if (it == grid.end()) continue;
                for (int j : it->second) {
                    if (static_cast<size_t>(j) == i) continue;
                    const CharPos& a = g[i];
                    const CharPos& b = g[static_cast<size_t>(j)];
                    const double wj = std::fabs(b.x1 - b.x0), hj = std::fabs(b.y1 - b.y0);
                    const double yov = std::min(a.y1, b.y1) - std::max(a.y0, b.y0);
                    const double xov = std::min(a.x1, b.x1) - std::max(a.x0, b.x0);
                    const double ddx = std::fabs(cx(i) - cx(static_cast<size_t>(j)));
                    const double ddy = std::fabs(cy(i) - cy(static_cast<size_t>(j)));
                    if (yov >= 0.5 * std::min(hi, hj) && ddx >= 0.3 * std::min(wi, wj) &&
                        !is_side_mark(b.ch)) {
                        dx = std::min(dx, ddx);
                        if (ddx <= 1.5 * size) beside[i].push_back(j);
                    }
                    // A raised mark overlaps the glyph above it less; the
                    // glyph two cells down confirms a line across it.
                    const double xov_needed = is_side_mark(b.ch) ? 0.3 : 0.5;
                    if (xov >= xov_needed * std::min(wi, wj) && ddy >= 0.3 * std::min(hi, hj)) {
                        dy = std::min(dy, ddy);
                        if (ddy <= 2.2 * size) stacked[i].push_back(j);
                    }
                }
            }
        }
        raw[i] = dy <= 1.5 * size && dx > VERTICAL_PITCH_RATIO * dy;
        isolated[i] = dy > 1.5 * size;
    }
    for (size_t i = 0; i < n; ++i) {
        if (!raw[i]) continue;
        for (int j : stacked[i])
            if (raw[static_cast<size_t>(j)]) {
                vertical[i] = 1;
                break;
            }
    }
    // On a page of vertical lines a glyph standing alone in its column (a
    // seal mark "印") with nothing beside it but vertical glyphs is a
    // vertical line of its own, not a piece of one horizontal row with the
    // other lone glyphs at its height.
    if (2 * static_cast<size_t>(std::count(vertical.begin(), vertical.end(), 1)) > n)
        for (size_t i = 0; i < n; ++i) {
            if (vertical[i] || is_side_mark(g[i].ch) || !isolated[i]) continue;
            vertical[i] = std::all_of(beside[i].begin(), beside[i].end(),
                                      [&](int j) { return vertical[static_cast<size_t>(j)] != 0; });
        }
    // A mark set beside a vertical glyph belongs to its line.
    for (size_t i = 0; i < n; ++i) {
        if (vertical[i] || !is_side_mark(g[i].ch)) continue;
        const long long ix = static_cast<long long>(std::floor(cx(i) / cell));
        const long long iy = static_cast<long long>(std::floor(cy(i) / cell));
        for (long long gx = -1; gx <= 1 && !vertical[i]; ++gx)
            for (long long gy = -1; gy <= 1 && !vertical[i]; ++gy) {
                auto it = grid.find(key(ix + gx, iy + gy));
                if (it == grid.end()) continue;
                for (int j : it->second) {
                    const size_t k = static_cast<size_t>(j);
                    if (k == i || !vertical[k] || is_side_mark(g[k].ch)) continue;
                    if (std::hypot(cx(i) - cx(k), cy(i) - cy(k)) <= 1.2 * cell) {
                        vertical[i] = 1;
                        break;
                    }
                }
            }
    }
    return vertical;
}

// Builds the text of one orientation group, given in reading space.
class GroupReader {
  public:
    // `measure_right`: the right edge of the document's measure, when known
    // from other pages (a page of short lines is set in the same measure as
    // one of wrapped paragraphs).
    GroupReader(std::vector<Item> items, double page_extent, bool vertical, double measure_right)
        : items_(std::move(items)),
          page_extent_(page_extent),
          vertical_(vertical),
          measure_right_(measure_right) {}

    // Calls emit(item index) for glyphs and emit(-1, ch) for inserted
    // characters, in reading order.
    template <class Emit>
    void read(Emit&& emit) {
        if (items_.empty()) return;
        build_rows();
        build_fragments();
        std::vector<int> all(frags_.size());
        for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int>(i);
        double right = measure_right_;
        for (const Fragment& f : frags_) right = std::max(right, f.x1);
        std::vector<Block> blocks;
        split_blocks(all, blocks, 0, right);
        for (const auto& block : blocks) read_block(block, emit);
    }

  private:
    void build_rows() {
        std::vector<int> order(items_.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
        std::sort(order.begin(), order.end(), [this](int a, int b) {
            const Item &p = items_[a], &q = items_[b];
            if (p.y1 != q.y1) return p.y1 > q.y1;
            if (p.x0 != q.x0) return p.x0 < q.x0;
            return p.src < q.src;
        });
        // Commas, stops and brackets join the lines the other glyphs make,
        // once all of them are known: a mark shifted out of its cell would
        // otherwise start a line of its own or join the line beside it.
        std::vector<int> marks;
        std::vector<int> active;
        for (int idx : order) {
            const Item& it = items_[idx];
            if (is_side_mark(it.ch)) {
                marks.push_back(idx);
                continue;
            }
            const double h = it.y1 - it.y0;
            int best = -1;
            double best_ratio = 0.0;
            for (size_t k = 0; k < active.size();) {
                const Row& r = rows_[active[k]];
                if (r.ref_y0 >= it.y1) {  // wholly above: no later glyph joins it
                    active.erase(active.begin() + static_cast<long>(k));
                    continue;
                }
                const double ov = std::min(it.y1, r.ref_y1) - std::max(it.y0, r.ref_y0);
                const double ratio = ov / std::max(std::min(h, r.ref_y1 - r.ref_y0), 1e-6);
                // Boxes taller than the line pitch overlap those of the next
                // line; the middles of two glyphs of one line are less than
                // half a size apart, those of two lines at least a pitch.
                // (Across a vertical line the boxes are the glyphs' widths,
                // which do not overreach; a narrow Latin letter upright in a
                // cell sits off its line's middle.)
                const double apart = std::fabs((it.y0 + it.y1) - (r.ref_y0 + r.ref_y1)) / 2;
                const bool near = vertical_ || apart < 0.5 * std::min(nominal_size(it), r.ref_em);
                if (near && ratio >= 0.5 && ratio > best_ratio) {
                    best = active[k];
                    best_ratio = ratio;
                }
                ++k;
            }
            if (best < 0) {
                rows_.push_back(Row{{}, it.y0, it.y1, nominal_size(it), false});
                best = static_cast<int>(rows_.size() - 1);
                active.push_back(best);
            }
            rows_[best].items.push_back(idx);
        }
        for (int idx : marks) {
            const Item& it = items_[idx];
            const double h = it.y1 - it.y0;
            int best = -1;
            double best_ratio = 0.0;
            for (size_t k = 0; k < rows_.size(); ++k) {
                const Row& r = rows_[k];
                const double ov = std::min(it.y1, r.ref_y1) - std::max(it.y0, r.ref_y0);
                const double ratio = ov / std::max(std::min(h, r.ref_y1 - r.ref_y0), 1e-6);
                if (ratio < 0.25) continue;
                // Its glyph must be near along the line too.
                bool beside = false;
                for (int j : r.items) {
                    const Item& o = items_[j];
                    if (std::max(o.x0 - it.x1, it.x0 - o.x1) < 1.5 * std::max(o.size, h)) {
                        beside = true;
                        break;
                    }
                }
                if (!beside) continue;
                // A mark raised to the top right of its cell in a vertical
                // line reaches into the column on its right: of the columns
                // it touches, it belongs to the leftmost.
                const bool better =
                    best < 0 || (vertical_ ? r.ref_y0 < rows_[best].ref_y0 : ratio > best_ratio);
                if (better) {
                    best = static_cast<int>(k);
                    best_ratio = ratio;
                }
            }
            if (best < 0) {
                rows_.push_back(Row{{}, it.y0, it.y1, nominal_size(it), false});
                best = static_cast<int>(rows_.size() - 1);
            }
            rows_[best].items.push_back(idx);
        }
        // Rows in reading order (top to bottom), as they were made before
        // the marks joined.
        std::vector<size_t> by_top(rows_.size());
        for (size_t k = 0; k < by_top.size(); ++k) by_top[k] = k;
        std::stable_sort(by_top.begin(), by_top.end(), [this](size_t a, size_t b) {
            return std::max(rows_[a].ref_y1, rows_[a].ref_y0) >
                   std::max(rows_[b].ref_y1, rows_[b].ref_y0);
        });
        std::vector<Row> sorted;
        sorted.reserve(rows_.size());
        for (size_t k : by_top) sorted.push_back(std::move(rows_[k]));
        rows_ = std::move(sorted);
        for (Row& r : rows_) {
            std::sort(r.items.begin(), r.items.end(), [this](int a, int b) {
                const Item &p = items_[a], &q = items_[b];
                if (p.x0 != q.x0) return p.x0 < q.x0;
                return p.src < q.src;
            });
            // Text turned upside down (a page rotated by 180 or 270 degrees)
            // comes from the source in the opposite order of its boxes.
            int forward = 0, backward = 0;
            for (size_t k = 1; k < r.items.size(); ++k)
                (items_[r.items[k]].src > items_[r.items[k - 1]].src ? forward : backward) += 1;
            r.reversed = backward > forward;
        }
    }

    void build_fragments() {
        for (size_t r = 0; r < rows_.size(); ++r) {
            const Row& row = rows_[r];
            std::vector<double> sizes, widths;
            for (int i : row.items) {
                sizes.push_back(items_[i].size);
                if (is_wide(items_[i].ch)) widths.push_back(items_[i].x1 - items_[i].x0);
            }
            // The em: the width of a full-width letter, else most of a glyph
            // box's larger side.
            const double size = median_of(widths, 0.85 * median_of(sizes, 10.0));
            Fragment f{static_cast<int>(r), {}, 0, 0, 0, 0, size};
            auto flush = [&] {
                if (f.items.empty()) return;
                f.x0 = items_[f.items.front()].x0;
                f.x1 = f.x0;
                f.y0 = std::numeric_limits<double>::infinity();
                f.y1 = -f.y0;
                for (int i : f.items) {
                    f.x1 = std::max(f.x1, items_[i].x1);
                    f.y0 = std::min(f.y0, items_[i].y0);
                    f.y1 = std::max(f.y1, items_[i].y1);
                }
                frags_.push_back(f);
                f.items.clear();
            };
            double right = -std::numeric_limits<double>::infinity();
            for (int i : row.items) {
                if (!f.items.empty() && items_[i].x0 - right > FRAGMENT_GAP * size) flush();
                f.items.push_back(i);
                right = f.items.size() == 1 ? items_[i].x1 : std::max(right, items_[i].x1);
            }
            flush();
        }
    }

    // Splits fragments into blocks in reading order: side-by-side columns
    // (both at least 30% of the width, each with lines in several rows) are
    // read one after the other; everything else row by row.
    // `right` is the right edge of the measure the pieces are set in.
    void split_blocks(const std::vector<int>& fr, std::vector<Block>& blocks, int depth,
                      double right_limit) {
        auto gutter = depth < 4 ? find_gutter(fr) : std::optional<std::pair<double, double>>();
        if (!gutter) {
            blocks.push_back(Block{fr, right_limit, depth > 0});
            return;
        }
        // Plain variables, not a structured binding: the lambda below captures
        // them, which clang 14 does not accept for bindings.
        const double gx0 = gutter->first, gx1 = gutter->second;
        // The right column's left edge: where most pieces beyond the gutter
        // start. A piece that starts inside the gutter (a centred heading)
        // belongs to neither column.
        std::vector<double> sizes;
        std::unordered_map<long long, int> starts;
        for (int f : fr) sizes.push_back(frags_[f].size);
        const double em = median_of(sizes, 10.0);
        for (int f : fr)
            if (frags_[f].x0 >= gx1 - em / 2)
                ++starts[static_cast<long long>(std::floor(frags_[f].x0 / em))];
        double right_edge = gx1;
        int best_starts = 0;
        for (const auto& [b, count] : starts)
            if (count > best_starts || (count == best_starts && b * em < right_edge)) {
                best_starts = count;
                right_edge = static_cast<double>(b) * em;
            }
        // Rows top to bottom (row ids are in that order); a row with a piece
        // across the gutter (a heading over both columns) ends a section.
        std::vector<int> sorted = fr;
        std::sort(sorted.begin(), sorted.end(), [this](int a, int b) {
            if (frags_[a].row != frags_[b].row) return frags_[a].row < frags_[b].row;
            return frags_[a].x0 < frags_[b].x0;
        });
        std::vector<int> pending, left, right;
        std::vector<int> section_rows;
        auto close_section = [&] {
            std::vector<int> lrows, rrows;
            for (int f : left) lrows.push_back(frags_[f].row);
            for (int f : right) rrows.push_back(frags_[f].row);
            auto distinct = [](std::vector<int> v) {
                std::sort(v.begin(), v.end());
                return static_cast<int>(std::unique(v.begin(), v.end()) - v.begin());
            };
            // Columns share one measure; a narrow column of labels beside
            // their values is a table, read row by row.
            double lx0 = std::numeric_limits<double>::infinity(), lx1 = -lx0, rx1 = -lx0;
            for (int f : left) {
                lx0 = std::min(lx0, frags_[f].x0);
                lx1 = std::max(lx1, frags_[f].x1);
            }
            for (int f : right) rx1 = std::max(rx1, frags_[f].x1);
            const double lw = lx1 - lx0, rw = rx1 - right_edge;
            const bool alike = lw > 0 && rw > 0 && std::min(lw, rw) >= 0.6 * std::max(lw, rw);
            if (distinct(lrows) >= 3 && distinct(rrows) >= 2 && alike) {
                if (!pending.empty()) blocks.push_back(Block{pending, right_limit, depth > 0});
                pending.clear();
                // Columns share one measure: the left one is as wide as
                // the right one, whose lines start at `right_edge`.
                double left_x0 = std::numeric_limits<double>::infinity(), left_x1 = -left_x0;
                double right_x1 = -left_x0;
                for (int f : left) {
                    left_x0 = std::min(left_x0, frags_[f].x0);
                    left_x1 = std::max(left_x1, frags_[f].x1);
                }
                for (int f : right) right_x1 = std::max(right_x1, frags_[f].x1);
                const double measure = std::max(left_x1 - left_x0, right_x1 - right_edge);
                split_blocks(left, blocks, depth + 1, std::min(gx1, left_x0 + measure));
                split_blocks(right, blocks, depth + 1, std::max(right_x1, right_edge + measure));
            } else {
                std::vector<int> merged = left;
                merged.insert(merged.end(), right.begin(), right.end());
                std::sort(merged.begin(), merged.end(), [this](int a, int b) {
                    if (frags_[a].row != frags_[b].row) return frags_[a].row < frags_[b].row;
                    return frags_[a].x0 < frags_[b].x0;
                });
                pending.insert(pending.end(), merged.begin(), merged.end());
            }
            left.clear();
            right.clear();
        };
        size_t i = 0;
        while (i < sorted.size()) {
            size_t j = i;
            bool spanning = false;
            while (j < sorted.size() && frags_[sorted[j]].row == frags_[sorted[i]].row) {
                const Fragment& f = frags_[sorted[j]];
                if (f.x1 > gx0 + em / 4 && f.x0 < right_edge - em) spanning = true;
                ++j;
            }
            if (spanning) {
                close_section();
                for (size_t k = i; k < j; ++k) pending.push_back(sorted[k]);
            } else {
                for (size_t k = i; k < j; ++k)
                    (frags_[sorted[k]].x1 <= gx0 + em / 4 ? left : right).push_back(sorted[k]);
            }
            i = j;
        }
        close_section();
        if (!pending.empty()) blocks.push_back(Block{pending, right_limit, depth > 0});
    }

    // An empty vertical band between 30% and 70%-wide parts of the pieces'
    // extent, crossed by at most a quarter of the rows.
    std::optional<std::pair<double, double>> find_gutter(const std::vector<int>& fr) const {
        if (fr.size() < 5) return std::nullopt;
        double left = std::numeric_limits<double>::infinity(), right = -left;
        std::vector<double> sizes;
        std::vector<int> rows;
        for (int f : fr) {
            left = std::min(left, frags_[f].x0);
            right = std::max(right, frags_[f].x1);
            sizes.push_back(frags_[f].size);
            rows.push_back(frags_[f].row);
        }
        std::sort(rows.begin(), rows.end());
        const long n_rows = std::unique(rows.begin(), rows.end()) - rows.begin();
        const double em = median_of(sizes, 10.0);
        const double width = right - left;
        if (n_rows < 3 || !(em > 0) || width < 10 * em) return std::nullopt;
        const double bin = em / 4;
        const size_t nb = std::min<size_t>(static_cast<size_t>(std::ceil(width / bin)) + 1, 4000);
        const double bw = width / static_cast<double>(nb - 1);
        std::vector<int> cover(nb + 1, 0);
        for (int f : fr) {
            const size_t a = static_cast<size_t>(std::floor((frags_[f].x0 - left) / bw));
            const size_t b =
                std::min(nb - 1, static_cast<size_t>(std::floor((frags_[f].x1 - left) / bw)));
            cover[a] += 1;
            cover[b + 1] -= 1;
        }
        for (size_t k = 1; k < nb; ++k) cover[k] += cover[k - 1];
        const long limit = n_rows / 4;
        const size_t lo = static_cast<size_t>(std::ceil(0.3 * static_cast<double>(nb)));
        const size_t hi = static_cast<size_t>(std::floor(0.7 * static_cast<double>(nb)));
        // The best gutter splits the most rows into a piece on its left and
        // one on its right, then is crossed by the fewest, then is widest.
        auto split_rows = [&](double x0, double x1) {
            std::vector<std::pair<int, int>> sides;  // (row, 1 left / 2 right)
            for (int f : fr) {
                if (frags_[f].x1 <= x0) sides.emplace_back(frags_[f].row, 1);
                if (frags_[f].x0 >= x1) sides.emplace_back(frags_[f].row, 2);
            }
            std::sort(sides.begin(), sides.end());
            sides.erase(std::unique(sides.begin(), sides.end()), sides.end());
            int n = 0;
            for (size_t k = 1; k < sides.size(); ++k)
                n += sides[k].first == sides[k - 1].first ? 1 : 0;
            return n;
        };
        int best_count = std::numeric_limits<int>::max(), best_split = -1;
        size_t best_a = 0, best_b = 0;
        for (size_t k = lo; k <= hi && k < nb;) {
            if (cover[k] > limit) {
                ++k;
                continue;
            }
            // A run of bins at this coverage.
            const int c = cover[k];
            size_t e = k;
            while (e + 1 < nb && cover[e + 1] == c) ++e;
            const size_t run = e - k + 1;
            if (static_cast<double>(run) * bw >= em / 2) {
                const int split = split_rows(left + static_cast<double>(k) * bw,
                                             left + static_cast<double>(e + 1) * bw);
                if (split > best_split ||
                    (split == best_split &&
                     (c < best_count || (c == best_count && run > best_b - best_a + 1)))) {
                    best_split = split;
                    best_count = c;
                    best_a = k;
                    best_b = e;
                }
            }
            k = e + 1;
        }
        if (best_count == std::numeric_limits<int>::max()) return std::nullopt;
        return std::make_pair(left + static_cast<double>(best_a) * bw,
                              left + static_cast<double>(best_b + 1) * bw);
    }

    template <class Emit>
    void read_block(const Block& blk, Emit&& emit) {
        const std::vector<int>& block = blk.frags;
        const double right_limit = blk.right;
        // Lines: the pieces of one row, left to right.
        std::vector<std::vector<int>> lines;
        for (int f : block) {
            if (lines.empty() || frags_[lines.back().front()].row != frags_[f].row)
                lines.emplace_back();
            lines.back().push_back(f);
        }
        for (auto& l : lines) {
            std::sort(l.begin(), l.end(),
                      [this](int a, int b) { return frags_[a].x0 < frags_[b].x0; });
            if (rows_[frags_[l.front()].row].reversed) std::reverse(l.begin(), l.end());
        }
        double left = std::numeric_limits<double>::infinity(), right = right_limit;
        for (const auto& l : lines) {
            left = std::min(left, std::min(frags_[l.front()].x0, frags_[l.back()].x0));
            right = std::max(right, std::max(frags_[l.front()].x1, frags_[l.back()].x1));
        }
        auto full = [&](const std::vector<int>& l) {
            return l.size() == 1 &&
                   frags_[l.back()].x1 >= right - WRAP_SLACK * frags_[l.back()].size;
        };
        const long full_lines = std::count_if(lines.begin(), lines.end(), full);
        const bool wraps = full_lines >= 2 || blk.column || (right - left) >= 0.6 * page_extent_;

        for (size_t li = 0; li < lines.size(); ++li) {
            const auto& line = lines[li];
            char32_t last = 0;
            for (size_t fi = 0; fi < line.size(); ++fi) {
                if (fi > 0) emit(-1, U' ');
                const Fragment& f = frags_[line[fi]];
                std::vector<int> order = f.items;
                if (rows_[f.row].reversed) std::reverse(order.begin(), order.end());
                for (size_t k = 0; k < order.size(); ++k) {
                    const Item& it = items_[order[k]];
                    if (k > 0 && (needs_blank(items_[order[k - 1]], it, f.size) ||
                                  blank_before_contact(order, k, f.size)))
                        emit(-1, U' ');
                    emit(order[k], it.ch);
                    last = it.ch;
                }
            }
            bool soft = false;
            if (wraps && li + 1 < lines.size() && full(line) && lines[li + 1].size() == 1 &&
                last != U'。' && last != U'．') {
                const Fragment& a = frags_[line.front()];
                const Fragment& b = frags_[lines[li + 1].front()];
                soft = b.x0 <= left + WRAP_INDENT * a.size && a.y0 - b.y1 <= WRAP_PITCH * a.size &&
                       std::fabs(a.size - b.size) <= 0.2 * a.size && !starts_with_label(b);
            }
            if (!soft) emit(-1, U'\n');
        }
    }

    // A gap at a change of script before (or after) an e-mail address or a
    // web address, or before an address that starts with its prefecture, is
    // read as a blank even when it is no wider than a word processor's
    // spacing between scripts: glued to the label before it ("メールtaro@…")
    // the address is no longer one, and a blank there never splits one.
    bool blank_before_contact(const std::vector<int>& order, size_t k, double em) const {
        const Item& a = items_[order[k - 1]];
        const Item& b = items_[order[k]];
        if (is_wide(a.ch) == is_wide(b.ch)) return false;
        const double gap = std::max(b.x0 - a.x1, a.x0 - b.x1);
        if (gap < BLANK_GAP_SAME * em) return false;
        // The run of one script on either side, up to the next blank-sized gap.
        auto run = [&](size_t from, int step) {
            std::u32string text;
            const bool wide = is_wide(items_[order[from]].ch);
            for (long long i = static_cast<long long>(from);
                 i >= 0 && i < static_cast<long long>(order.size()) && text.size() < 64;
                 i += step) {
                const Item& it = items_[order[static_cast<size_t>(i)]];
                if (is_wide(it.ch) != wide) break;
                if (!text.empty()) {
                    const Item& prev = items_[order[static_cast<size_t>(i - step)]];
                    if (std::max(it.x0 - prev.x1, prev.x0 - it.x1) >= BLANK_GAP_SAME * em) break;
                }
                text.push_back(it.ch);
            }
            if (step < 0) std::reverse(text.begin(), text.end());
            return text;
        };
        auto contact = [](const std::u32string& t) {
            return t.find(U'@') != std::u32string::npos || t.find(U"://") != std::u32string::npos ||
                   t.rfind(U"www.", 0) == 0;
        };
        auto address = [](const std::u32string& t) {
            const size_t mark = t.find_first_of(U"都道府県");
            return mark != std::u32string::npos && mark >= 2 && mark <= 3;
        };
        const std::u32string after = run(k, 1), before = run(k - 1, -1);
        return is_wide(b.ch) ? address(after) || contact(before) : contact(after);
    }

    // A line that opens with a field label ("住所：", "メール:") is a field
    // of its own, as forms and report writers set them, never the rest of
    // the line before it.
    bool starts_with_label(const Fragment& f) const {
        constexpr size_t MAX_LABEL = 8;
        for (size_t k = 0; k < f.items.size() && k <= MAX_LABEL; ++k) {
            const char32_t c = items_[f.items[k]].ch;
            if (c == U'：' || c == U':') return k > 0;
            if (!is_wide(c) || is_side_mark(c)) return false;
        }
        return false;
    }

    bool needs_blank(const Item& a, const Item& b, double em) const {
        // Japanese commas, stops and brackets are never followed or preceded
        // by a blank; the gap beside one that was raised or turned is its
        // cell's own.
        if (is_side_mark(a.ch) || is_side_mark(b.ch)) return false;
        const double gap = std::max(b.x0 - a.x1, a.x0 - b.x1);
        const double same = vertical_ ? BLANK_GAP_VERTICAL : BLANK_GAP_SAME;
        return gap >=
               (is_wide(a.ch) != is_wide(b.ch) ? std::max(same, BLANK_GAP_SCRIPTS) : same) * em;
    }

    std::vector<Item> items_;
    double page_extent_;
    bool vertical_;
    double measure_right_;
    std::vector<Row> rows_;
    std::vector<Fragment> frags_;
};

void push_char(LayoutResult& out, const CharPos& cp, long long src) {
    out.text.full_text.push_back(cp.ch);
    out.text.chars.push_back(cp);
    out.source.push_back(src);
}

void push_inserted(LayoutResult& out, int page_idx, char32_t c) {
    CharPos cp;
    cp.page_idx = page_idx;
    cp.ch = c;
    push_char(out, cp, -1);
}

}  // namespace

char32_t fold_shown_char(char32_t c) {
    if (c >= 0xFE10 && c <= 0xFE4F) return lookup(VERTICAL_FORMS, c);
    if (c >= 0x2E80 && c <= 0x2EFF) return lookup(RADICAL_SUPPLEMENT, c);
    if (c >= 0x2F00 && c <= 0x2FDF) {
        const std::u32string folded = nfkc(std::u32string(1, c));
        return folded.size() == 1 ? folded[0] : c;
    }
    return c;
}

namespace {

// A mark raised to the top right of its cell in a vertical line stands
// beside the glyph before it, so poppler takes the two for one word of a
// horizontal line and splits the word's box between them: the glyph gets a
// narrow box too tall by the mark's offset, which neither reads as part of
// its column nor covers the glyph. Such a pair -- a glyph and the mark after
// it, touching, on one band, together more than an em wide and high -- gets
// its boxes back: the glyph the em square at the top left of the pair's box,
// the mark the one at the bottom right.
std::vector<CharPos> repair_split_marks(const std::vector<CharPos>& glyphs) {
    std::vector<CharPos> g = glyphs;
    std::vector<double> sizes;
    for (const CharPos& c : g)
        if (is_wide(c.ch) && !is_side_mark(c.ch))
            sizes.push_back(std::min(std::fabs(c.x1 - c.x0), std::fabs(c.y1 - c.y0)));
    const double em = median_of(sizes, 0.0);
    if (!(em > 0.01)) return g;
    for (size_t i = 0; i + 1 < g.size(); ++i) {
        CharPos &a = g[i], &b = g[i + 1];
        if (!is_wide(a.ch) || is_side_mark(a.ch) || !is_side_mark(fold_shown_char(b.ch))) continue;
        const double w = b.x1 - a.x0, h = a.y1 - a.y0;
        const bool pair = std::fabs(a.x1 - b.x0) < 0.01 && a.y0 == b.y0 && a.y1 == b.y1 &&
                          w > 1.2 * em && w < 2.2 * em && h > 1.2 * em && h < 2.2 * em;
        if (!pair) continue;
        const double x0 = a.x0, x1 = b.x1, y0 = a.y0, y1 = a.y1;
        a.x0 = x0, a.x1 = x0 + em, a.y0 = y1 - em, a.y1 = y1;
        b.x0 = x1 - em, b.x1 = x1, b.y0 = y0, b.y1 = y0 + em;
    }
    return g;
}

// Where the text of a document's pages of one size ends: the right edge of
// horizontal lines, and how far below the top of the page vertical lines
// reach. A page of short lines (the signatures at the end) is set in the
// same measure as the pages of wrapped ones, so a short line there does not
// pass for one that runs to the edge.
struct Measure {
    double right = -std::numeric_limits<double>::infinity();
    double depth = -std::numeric_limits<double>::infinity();
};

void layout_page_in(const PageGlyphs& page, const Measure& measure, LayoutResult& out) {
    out.text.page_sizes.emplace_back(page.width, page.height);
    const std::vector<CharPos> g = repair_split_marks(page.glyphs);
    const std::vector<char> vertical = vertical_glyphs(g);
    double top = page.height;
    if (!(top > 0))
        for (const CharPos& c : g) top = std::max(top, std::max(c.y0, c.y1));

    std::vector<Item> horizontal_items, vertical_items;
    for (size_t i = 0; i < g.size(); ++i) {
        const CharPos& c = g[i];
        const double x0 = std::min(c.x0, c.x1), x1 = std::max(c.x0, c.x1);
        const double y0 = std::min(c.y0, c.y1), y1 = std::max(c.y0, c.y1);
        const double size = std::max(std::max(x1 - x0, y1 - y0), 0.01);
        const char32_t ch = fold_shown_char(c.ch);
        // Vertical lines are read as horizontal ones turned a quarter: top
        // to bottom becomes left to right, right to left becomes top down.
        if (vertical[i])
            vertical_items.push_back(
                Item{top - y1, x0, top - y0, x1, size, static_cast<long long>(i), ch});
        else
            horizontal_items.push_back(Item{x0, y0, x1, y1, size, static_cast<long long>(i), ch});
    }
    const int p = page.page_idx;
    for (int pass = 0; pass < 2; ++pass) {
        std::vector<Item>& items = pass == 0 ? horizontal_items : vertical_items;
        if (items.empty()) continue;
        std::vector<Item> copy = items;
        GroupReader reader(std::move(copy), pass == 0 ? page.width : page.height, pass == 1,
                           pass == 0 ? measure.right : measure.depth);
        reader.read([&](int item, char32_t ch) {
            if (item < 0) {
                push_inserted(out, p, ch);
                return;
            }
            const long long src = items[static_cast<size_t>(item)].src;
            CharPos cp = g[static_cast<size_t>(src)];
            cp.page_idx = p;
            cp.ch = ch;
            push_char(out, cp, src);
        });
    }
    if (!page.unplaced_text.empty()) {
        for (char32_t c : page.unplaced_text) push_inserted(out, p, fold_shown_char(c));
        if (page.unplaced_text.back() != U'\n') push_inserted(out, p, U'\n');
    }
    push_inserted(out, p, U'\n');
}

}  // namespace

void layout_page(const PageGlyphs& page, LayoutResult& out) {
    layout_page_in(page, Measure{}, out);
}

namespace {

long long size_key(const PageGlyphs& page) {
    return (std::llround(page.width) << 20) ^ std::llround(page.height);
}

}  // namespace

void DocumentLayout::add_extent(const PageGlyphs& page) {
    constexpr double NONE = -std::numeric_limits<double>::infinity();
    auto& m = measures_.try_emplace(size_key(page), NONE, NONE).first->second;
    for (const CharPos& c : page.glyphs) {
        m.first = std::max(m.first, std::max(c.x0, c.x1));
        if (page.height > 0) m.second = std::max(m.second, page.height - std::min(c.y0, c.y1));
    }
}

void DocumentLayout::layout_page(const PageGlyphs& page, LayoutResult& out) const {
    const auto it = measures_.find(size_key(page));
    layout_page_in(page,
                   it == measures_.end() ? Measure{} : Measure{it->second.first, it->second.second},
                   out);
}

LayoutResult layout_document(const std::vector<PageGlyphs>& pages) {
    LayoutResult out;
    size_t total = 0;
    for (const PageGlyphs& page : pages)
        total += page.glyphs.size() * 2 + page.unplaced_text.size() + 1;
    out.text.full_text.reserve(total);
    out.text.chars.reserve(total);
    out.source.reserve(total);
    DocumentLayout layout;
    for (const PageGlyphs& page : pages) layout.add_extent(page);
    for (const PageGlyphs& page : pages) layout.layout_page(page, out);
    return out;
}

}  // namespace mireval
