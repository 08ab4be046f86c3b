// How much of what the plain-text route finds the PDF route still finds when
// the same text comes as a PDF laid out the way word processors export it:
// lines wrapped at the margin with spacing between scripts, two columns,
// vertical writing (Latin turned, or one glyph per cell), and label/value
// tables. For every layout: the share of the text route's masked findings
// (entity type and text, blanks ignored) that the PDF route masks too, and
// the share of the PDF route's masked findings whose every glyph is black in
// the output image.
//
// Usage: pdf_layout_bench SAMPLE.txt...   (the bundled samples/*.txt; two
// variants with other names, companies and numbers are made from each, and
// one generated contract-like text of about 3,000 characters is added)
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFWriter.hh>

#include <QFont>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <functional>
#include <string>
#include <vector>

#include "engine_policy.h"
#include "corpus.h"
#include "layout.h"
#include "mask_report_json.h"
#include "masking_engine.h"
#include "pdf_pipeline.h"
#include "pdf_render.h"
#include "pdf_text.h"
#include "policy_loader.h"
#include "text/utf.h"

namespace fs = std::filesystem;
using namespace mireval;

namespace {

const char* IPAEX_GOTHIC = "/usr/share/fonts/opentype/ipaexfont-gothic/ipaexg.ttf";
// Page size, margin and font size are in points, which Writer makes equal to painter units. The
// usable width is 595 - 2 * 56 = 483.
constexpr double PAGE_W = 595.0, PAGE_H = 842.0, MARGIN = 56.0, SIZE = 10.5;
// Used both for the route's own rendering, through the policy, and for the check of the output
// image in main.
constexpr int DPI = 150;

// A rough split by code point: kana, ideographs and full-width punctuation lie above the limit,
// Latin letters and digits below it. The letter A is 0x41 and gives false, the kana あ is 0x3042
// and gives true.
bool full_width(char32_t c) { return c >= 0x2E80; }

// Bundles a PDF, its painter and the matching font metrics for the layout functions below. The
// order of the members matters: they are destroyed in reverse, so the painter goes before the
// device it paints on.
struct Writer {
    QPdfWriter pdf;
    QPainter painter;
    QFont font;
    QFontMetricsF metrics;
    bool first = true;

    Writer(const fs::path& path, const QString& family)
        : pdf(QString::fromStdString(path.string())), font(family), metrics(font) {
        pdf.setResolution(72);
        pdf.setPageSize(QPageSize(QSizeF(PAGE_W, PAGE_H), QPageSize::Point));
        pdf.setPageMargins(QMarginsF(0, 0, 0, 0));
        painter.begin(&pdf);
        font.setPointSizeF(SIZE);
        painter.setFont(font);
        // Replaces the metrics from the initializer list, which knew neither the final size nor
        // the PDF as device. Widths measured now agree with what the painter draws.
        metrics = QFontMetricsF(font, &pdf);
    }
    ~Writer() { painter.end(); }
    // A new QPdfWriter is already on its first page, so the first call merely clears the flag.
    // Layouts can therefore ask for a page before drawing anything.
    void new_page() {
        if (!first) pdf.newPage();
        first = false;
    }
    double advance(const std::u32string& s) const {
        return metrics.horizontalAdvance(QString::fromStdU32String(s));
    }
    // Here (x, y) is the start of the baseline, not a corner of the glyph box. For turned text the
    // origin is moved there first, so that the rotation pivots on it; a positive angle is
    // clockwise and 90 makes the text run down the page. save and restore keep the turn from
    // reaching later calls.
    void text(double x, double y, const std::u32string& s, double rotate = 0.0) {
        if (rotate != 0.0) {
            painter.save();
            painter.translate(x, y);
            painter.rotate(rotate);
            painter.drawText(QPointF(0, 0), QString::fromStdU32String(s));
            painter.restore();
        } else {
            painter.drawText(QPointF(x, y), QString::fromStdU32String(s));
        }
    }
};

// Runs of one script; between runs a word processor leaves a quarter em.
std::vector<std::u32string> script_runs(const std::u32string& s) {
    std::vector<std::u32string> runs;
    for (char32_t c : s) {
        // A run begins where the script changes and at each space. A space then draws following
        // Latin text into its own run: "ab cd" gives "ab" and " cd". Before a full-width letter it
        // stays alone, which write_vertical tests for. The empty check comes first because back()
        // needs an element.
        if (runs.empty() || full_width(runs.back().back()) != full_width(c) || c == U' ')
            runs.emplace_back();
        runs.back().push_back(c);
    }
    return runs;
}

// Horizontal text in frames (one frame a page, or two columns), wrapped at
// the frame's width, autospaced.
void write_horizontal(const fs::path& path, const QString& family,
                      const std::vector<std::u32string>& lines, int columns) {
    Writer w(path, family);
    const double gutter = 24.0, pitch = SIZE * 1.6;
    // One column is 483 points wide; two are (483 - 24) / 2 = 229.5 each.
    const double measure = (PAGE_W - 2 * MARGIN - (columns - 1) * gutter) / columns;
    // Being out of range, it makes the first next_line skip the early return and open page one.
    int frame = columns;  // start a page at once
    double y = 0, x0 = 0;
    // Moves one line down, and at the bottom margin to the next frame or, after the last frame, to
    // a new page. It updates x0 and y, which the drawing loop reads, so it has to run before
    // anything is drawn.
    auto next_line = [&] {
        y += pitch;
        if (frame < columns && y < PAGE_H - MARGIN) return;
        if (++frame >= columns) {
            w.new_page();
            frame = 0;
        }
        x0 = MARGIN + frame * (measure + gutter);
        y = MARGIN + SIZE;
    };
    next_line();
    for (const std::u32string& line : lines) {
        // An empty line still uses up one line of height.
        if (line.empty()) {
            next_line();
            continue;
        }
        double x = 0;
        char32_t prev = 0;
        for (char32_t c : line) {
            const std::u32string one(1, c);
            double adv = w.advance(one);
            // A quarter em, 2.625 points, goes between neighbours of different scripts. No extra
            // gap is added next to a real space, nor at the start of a line, where prev is 0.
            const double space =
                prev && prev != U' ' && c != U' ' && full_width(prev) != full_width(c) ? SIZE / 4
                                                                                       : 0;
            // The wrap is decided glyph by glyph, so a word or number may be split anywhere. The
            // glyph that moves down loses its script spacing, since it now starts the line.
            if (x + space + adv > measure) {
                next_line();
                x = 0;
                prev = 0;
            } else {
                x += space;
            }
            // Spaces move x on but are not drawn, so the PDF holds a gap there and no space
            // character.
            if (c != U' ') w.text(x0 + x, y, one);
            x += adv;
            prev = c;
        }
        next_line();
    }
}

// Vertical forms of the punctuation (the colon stays: Qt's PDF writer gives
// its vertical form no text).
char32_t vertical_form(char32_t c) {
    // Swaps in the Unicode presentation forms for vertical text; a character not listed is
    // returned as it is.
    switch (c) {
        case U'。':
            return 0xFE12;
        case U'、':
            return 0xFE11;
        case U'「':
            return 0xFE41;
        case U'」':
            return 0xFE42;
        case U'（':
            return 0xFE35;
        case U'）':
            return 0xFE36;
        default:
            return c;
    }
}

// Vertical writing: columns right to left, `column_pitch` points apart;
// full-width letters upright in cells; Latin letters and digits turned a
// quarter (`turn_latin`) or upright one per cell. Punctuation in its vertical
// forms, or, with `lo_marks`, as LibreOffice sets it on a page set solid:
// commas and stops raised to the top right of their cells, brackets turned.
void write_vertical(const fs::path& path, const QString& family,
                    const std::vector<std::u32string>& lines, bool turn_latin,
                    double column_pitch = SIZE * 1.8, bool lo_marks = false) {
    Writer w(path, family);
    const double top = MARGIN, bottom = PAGE_H - MARGIN;
    double x = MARGIN - 1, y = top;
    auto next_column = [&] {
        x -= column_pitch;
        y = top;
        if (x < MARGIN) {
            w.new_page();
            x = PAGE_W - MARGIN - SIZE;
        }
    };
    next_column();
    for (const std::u32string& raw : lines) {
        for (const std::u32string& run : script_runs(raw)) {
            if (run == U" ") {
                y += SIZE / 2;
                continue;
            }
            if (turn_latin && !full_width(run[0])) {
                const double adv = w.advance(run);
                if (y + adv > bottom && y > top) next_column();
                w.text(x + 0.12 * SIZE, y, run, 90.0);
                y += adv;
                continue;
            }
            for (char32_t c : run) {
                if (y + SIZE > bottom) next_column();
                const std::u32string one(1, c);
                if (lo_marks && (c == U'、' || c == U'。'))
                    w.text(x + 0.6 * SIZE, y + 0.35 * SIZE, one);
                else if (lo_marks && (c == U'（' || c == U'）' || c == U'「' || c == U'」'))
                    w.text(x + 0.12 * SIZE, y, one, 90.0);
                else
                    w.text(x, y + 0.88 * SIZE,
                           lo_marks ? one : std::u32string(1, vertical_form(c)));
                y += SIZE;
            }
        }
        next_column();
    }
}

// A vertical page as LibreOffice exports one: columns set solid (a column
// pitch of 1.15 em, so the glyphs of neighbouring columns stand nearly as
// close as those of one column), Latin letters and digits turned, commas and
// stops raised to the top right of their cells, brackets turned.
void write_vertical_solid(const fs::path& path, const QString& family,
                          const std::vector<std::u32string>& lines) {
    write_vertical(path, family, lines, true, SIZE * 1.15, true);
}

// Gives every font of `path` the ascent and descent (in thousandths of an
// em) that some report writers put in their font descriptors, so that the
// glyph boxes a reader computes from them are taller than the line pitch.
void stretch_font_boxes(const fs::path& path, int ascent, int descent) {
    QPDF pdf;
    pdf.processFile(path.string().c_str());
    for (QPDFObjectHandle obj : pdf.getAllObjects()) {
        if (!obj.isDictionary() || !obj.hasKey("/Type") ||
            !obj.getKey("/Type").isNameAndEquals("/FontDescriptor"))
            continue;
        obj.replaceKey("/Ascent", QPDFObjectHandle::newInteger(ascent));
        obj.replaceKey("/Descent", QPDFObjectHandle::newInteger(descent));
    }
    const std::string tmp = path.string() + ".tmp";
    {
        QPDFWriter w(pdf, tmp.c_str());
        w.write();
    }
    fs::rename(tmp, path);
}

// A report writer's form: the lines as they are, wrapped only at the page's
// margin, at a line pitch of 1.17 em (12-point text 14 points apart), the
// Latin letters and digits in a Latin font, no spacing between scripts, and
// font descriptors whose ascent and descent make every glyph box 2.4 ems
// tall.
void write_report_lines(const fs::path& path, const QString& family,
                        const std::vector<std::u32string>& lines) {
    Writer w(path, family);
    QFont latin("DejaVu Sans");
    latin.setPointSizeF(SIZE);
    const QFontMetricsF latin_metrics(latin, &w.pdf);
    const double pitch = SIZE * 1.17;
    double y = PAGE_H;
    for (const std::u32string& line : lines) {
        if (y + pitch > PAGE_H - MARGIN) {
            w.new_page();
            y = MARGIN + SIZE;
        }
        double x = MARGIN;
        for (const std::u32string& run : script_runs(line)) {
            if (run == U" ") {
                x += SIZE / 3;
                continue;
            }
            const bool wide = full_width(run[0]);
            w.painter.setFont(wide ? w.font : latin);
            for (char32_t c : run) {
                const std::u32string one(1, c);
                const double adv =
                    wide ? w.advance(one)
                         : latin_metrics.horizontalAdvance(QString::fromStdU32String(one));
                if (x + adv > PAGE_W - MARGIN) {
                    y += pitch;
                    x = MARGIN;
                    if (y + pitch > PAGE_H - MARGIN) {
                        w.new_page();
                        y = MARGIN + SIZE;
                    }
                }
                w.text(x, y, one);
                x += adv;
            }
        }
        w.painter.setFont(w.font);
        y += pitch;
    }
}

void write_report_form(const fs::path& path, const QString& family,
                       const std::vector<std::u32string>& lines) {
    write_report_lines(path, family, lines);
    stretch_font_boxes(path, 1800, -600);
}

// A label/value table: a line "label：value" with a short label becomes a row
// of two bordered cells; other lines are paragraphs across the page.
void write_table(const fs::path& path, const QString& family,
                 const std::vector<std::u32string>& lines) {
    Writer w(path, family);
    const double pitch = SIZE * 1.6, label_w = 120.0, pad = 4.0;
    const double value_w = PAGE_W - 2 * MARGIN - label_w;
    // Starts at the bottom edge so that the first call of room opens a page.
    double y = PAGE_H;
    // Ensures height h fits above the bottom margin, starting a new page if not. It must be called
    // before drawing, with the full height of the row, so that a row's borders and text stay on
    // one page.
    auto room = [&](double h) {
        if (y + h > PAGE_H - MARGIN) {
            w.new_page();
            y = MARGIN;
        }
    };
    auto wrap = [&](const std::u32string& s, double width) {
        // Begins with one empty line, so back() is valid from the start and an empty string still
        // gives one line.
        std::vector<std::u32string> out(1);
        double x = 0;
        for (char32_t c : s) {
            const double adv = w.advance(std::u32string(1, c));
            if (x + adv > width) {
                out.emplace_back();
                x = 0;
            }
            out.back().push_back(c);
            x += adv;
        }
        return out;
    };
    for (const std::u32string& line : lines) {
        const size_t colon = line.find(U'：');
        // The label needs 1 to 8 characters before the colon and at least one character after it.
        // In "住所：東京都" the colon is at index 2, so the label cell gets "住所：" with its colon and the
        // value cell "東京都".
        if (colon != std::u32string::npos && colon > 0 && colon <= 8 && colon + 1 < line.size()) {
            const std::u32string label = line.substr(0, colon + 1);
            const std::vector<std::u32string> value =
                wrap(line.substr(colon + 1), value_w - 2 * pad);
            // The row grows with the wrapped value: two lines give 2 * 16.8 + 2 * 4 = 41.6 points.
            const double h = pitch * static_cast<double>(value.size()) + 2 * pad;
            room(h);
            w.painter.drawRect(QRectF(MARGIN, y, label_w, h));
            w.painter.drawRect(QRectF(MARGIN + label_w, y, value_w, h));
            w.text(MARGIN + pad, y + pad + SIZE, label);
            for (size_t k = 0; k < value.size(); ++k)
                w.text(MARGIN + label_w + pad, y + pad + SIZE + pitch * static_cast<double>(k),
                       value[k]);
            y += h;
            continue;
        }
        // An empty line is turned into one empty piece, so it takes up height like any other line
        // but draws nothing.
        for (const std::u32string& piece :
             line.empty() ? std::vector<std::u32string>{U""} : wrap(line, PAGE_W - 2 * MARGIN)) {
            room(pitch);
            if (!piece.empty()) w.text(MARGIN, y + SIZE, piece);
            y += pitch;
        }
    }
}

// Other names, companies and numbers in the same text.
std::u32string variant(std::u32string text, int k) {
    // The index is k: entry 0 has no swaps and returns the text unchanged, so k must be 0, 1 or 2.
    static const std::vector<std::vector<std::pair<std::u32string, std::u32string>>> swaps = {
        {},
        {{U"山田太郎", U"小林健一"},
         {U"鈴木一郎", U"中村直子"},
         {U"佐藤花子", U"加藤裕子"},
         {U"架空商事", U"見本製作所"},
         {U"架空物産", U"仮想技研"},
         {U"03-1234-5678", U"045-987-6543"},
         {U"2025年4月1日", U"2024年10月1日"},
         {U"丸の内一丁目1番1号", U"大手町二丁目3番4号"}},
        {{U"山田太郎", U"高橋誠"},
         {U"鈴木一郎", U"伊藤美咲"},
         {U"田中次郎", U"渡辺健"},
         {U"株式会社架空商事", U"合同会社サンプル工業"},
         {U"taro.yamada", U"makoto.takahashi"},
         {U"大阪府大阪市北区梅田2-4-9", U"愛知県名古屋市中村区名駅4-5-6"},
         {U"7654321", U"1357924"}},
    };
    // Pairs are applied in order, each on the result of those before it. The search resumes behind
    // the inserted text, so a replacement that contained its own source could not loop forever.
    for (const auto& [from, to] : swaps[static_cast<size_t>(k)]) {
        for (size_t pos = text.find(from); pos != std::u32string::npos;
             pos = text.find(from, pos + to.size()))
            text.replace(pos, from.size(), to);
    }
    return text;
}

// Line wraps and layout gaps can put blanks inside a finding, so both routes' texts are compared
// without them: "山田 太郎" and "山田太郎" become equal. Spaces, newlines and the ideographic space are
// dropped; other characters must match exactly.
std::u32string squeeze(const std::string& s) {
    std::u32string out;
    for (char32_t c : from_utf8(s))
        if (c != U' ' && c != U'\n' && c != 0x3000) out.push_back(c);
    return out;
}

// A multiset keeps repeats, so a name masked three times in the text has to be found three times
// in the PDF. Findings whose reason begins with "keep" were left visible and do not count.
std::multiset<std::pair<std::string, std::u32string>> masked_findings(const json& report) {
    std::multiset<std::pair<std::string, std::u32string>> out;
    for (const json& h : report["hits"]) {
        const std::string reason = h.value("reason", "");
        if (reason.rfind("keep", 0) == 0) continue;
        out.emplace(h.value("entity_type", ""), squeeze(h.value("original", "")));
    }
    return out;
}

// Sums for one layout over all texts. kept is the part of txt found again in the PDF; covered is
// the part of pdf_hits whose sampled glyphs are dark; lost names each text finding without a
// partner.
struct Tally {
    size_t txt = 0, kept = 0, pdf_hits = 0, covered = 0;
    std::vector<std::string> lost;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: pdf_layout_bench SAMPLE.txt...\n");
        return 2;
    }
    tune_allocator_for_page_images();
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const int id = QFontDatabase::addApplicationFont(IPAEX_GOTHIC);
    const QString family = QFontDatabase::applicationFontFamilies(id).value(0);
    if (family.isEmpty()) {
        std::fprintf(stderr, "font not found: %s\n", IPAEX_GOTHIC);
        return 1;
    }
    const fs::path root = fs::temp_directory_path() / "mireval_pdf_layout_bench";
    fs::remove_all(root);
    fs::create_directories(root / "base" / "resources" / "dict");
    std::ofstream(root / "base" / "resources" / "masking_policy.yaml") << POLICY_TEMPLATE;
    MaskingEngine engine = load_masking_engine((root / "base/resources/masking_policy.yaml").string(),
                         (root / "base").string());
    engine.policy["pdf"]["dpi"] = DPI;

    struct Layout {
        const char* name;
        double target;
        std::function<void(const fs::path&, const std::vector<std::u32string>&)> write;
    };
    const std::vector<Layout> layouts = {
        {"word processor export (wrapped, autospaced)", 0.98,
         [&](const fs::path& p, const auto& l) { write_horizontal(p, family, l, 1); }},
        {"two columns", 0.95,
         [&](const fs::path& p, const auto& l) { write_horizontal(p, family, l, 2); }},
        {"vertical, Latin turned", 0.90,
         [&](const fs::path& p, const auto& l) { write_vertical(p, family, l, true); }},
        {"vertical, one glyph per cell", 0.90,
         [&](const fs::path& p, const auto& l) { write_vertical(p, family, l, false); }},
        {"vertical as LibreOffice exports it (set solid)", 0.97,
         [&](const fs::path& p, const auto& l) { write_vertical_solid(p, family, l); }},
        {"report writer form (tight lines, Latin font)", 0.97,
         [&](const fs::path& p, const auto& l) { write_report_form(p, family, l); }},
        {"label/value tables", 0.98,
         [&](const fs::path& p, const auto& l) { write_table(p, family, l); }},
    };
    std::map<std::string, Tally> tallies;
    int n = 0;
    std::vector<std::pair<std::string, std::u32string>> texts;
    for (int a = 1; a < argc; ++a) {
        std::ifstream in(argv[a], std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        for (int k = 0; k < 3; ++k) texts.emplace_back(argv[a], variant(from_utf8(ss.str()), k));
    }
    texts.emplace_back("generated contract text", bench::make_contract_corpus(3000));
    {
        for (const auto& [name, text] : texts) {
            const auto txt = masked_findings(mask_report_to_json(engine.mask_text_with_report(text).report));
            std::vector<std::u32string> lines(1);
            for (char32_t c : text) {
                if (c == U'\r') continue;
                if (c == U'\n')
                    lines.emplace_back();
                else
                    lines.back().push_back(c);
            }
            for (const Layout& layout : layouts) {
                const fs::path src = root / ("doc" + std::to_string(n) + ".pdf");
                const fs::path dst = root / ("masked_doc" + std::to_string(n++) + ".pdf");
                layout.write(src, lines);
                const PipelineResult r = process_pdf_file(src.string(), dst.string(), engine);
                const json r_report = pipeline_report_json(r);
                const auto pdf = masked_findings(r_report);
                if (std::getenv("PDF_LAYOUT_BENCH_DUMP"))
                    std::printf("--- %s, %s\n%s\n", name.c_str(), layout.name,
                                to_utf8(r.original_text).c_str());
                Tally& t = tallies[layout.name];
                t.txt += txt.size();
                std::multiset<std::pair<std::string, std::u32string>> left = pdf;
                for (const auto& f : txt) {
                    auto it = left.find(f);
                    if (it != left.end()) {
                        ++t.kept;
                        left.erase(it);
                    } else {
                        t.lost.push_back(f.first + " " + to_utf8(f.second));
                    }
                }
                // Every glyph of every masked finding black in the output.
                const ExtractionResult ex = layout_document(extract_page_glyphs(src.string())).text;
                std::vector<QImage> pages;
                PageIterator it = iter_render_pages(dst.string(), DPI, true);
                while (auto p = it.next()) pages.push_back(p->image);
                for (const json& h : r_report["hits"]) {
                    if (h.value("reason", "").rfind("keep", 0) == 0) continue;
                    ++t.pdf_hits;
                    bool all = h.contains("page_idx");
                    for (long long i = h["start"].get<long long>();
                         all && i < h["end"].get<long long>(); ++i) {
                        const CharPos& c = ex.chars[static_cast<size_t>(i)];
                        if (!c.is_positioned()) continue;
                        const BBox px = pdf_bbox_to_image_bbox(
                            {c.x0, c.y0, c.x1, c.y1}, ex.page_sizes[c.page_idx].second, DPI);
                        const QImage& img = pages.at(static_cast<size_t>(c.page_idx));
                        all = img.pixelColor(static_cast<int>((px[0] + px[2]) / 2),
                                             static_cast<int>((px[1] + px[3]) / 2))
                                  .value() < 60;
                    }
                    t.covered += all ? 1 : 0;
                }
            }
        }
    }
    std::printf("%-46s %8s %8s %8s %7s %16s\n", "layout", "TXT", "kept", "share", "target",
                "glyphs covered");
    bool ok = true;
    for (const Layout& layout : layouts) {
        const Tally& t = tallies[layout.name];
        const double share = t.txt ? static_cast<double>(t.kept) / static_cast<double>(t.txt) : 1.0;
        ok = ok && share >= layout.target && t.covered == t.pdf_hits;
        std::printf("%-46s %8zu %8zu %7.1f%% %6.0f%% %8zu/%-7zu\n", layout.name, t.txt, t.kept,
                    100.0 * share, 100.0 * layout.target, t.covered, t.pdf_hits);
        for (const auto& l : t.lost) std::printf("    lost: %s\n", l.c_str());
    }
    // PDF_LAYOUT_BENCH_KEEP keeps the documents (docN.pdf, layouts in table
    // order) in the temporary folder.
    if (!std::getenv("PDF_LAYOUT_BENCH_KEEP")) fs::remove_all(root);
    return ok ? 0 : 1;
}
