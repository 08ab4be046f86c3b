// Scanned contracts through the PDF route: each TXT sample is laid out on A4
// pages (10.5 pt IPAex, 46 characters a line), the pages are drawn as 300
// (or OCR_BENCH_DPI) dpi pictures and wrapped into an image-only PDF (a "scan"), and that PDF is
// masked with OCR. Against the TXT route's masked findings it reports:
//   found   - a finding of the scan's run has the same text (NFKC, blanks
//             dropped);
//   covered - every glyph of the finding is painted over in the output
//             (at least 90% of its ink box dark);
// and the time per scanned page. Then the same pages as a text PDF are run
// with OCR on and off, alternated, to show a text PDF runs no OCR.
//
// Usage: ocr_bench [samples-folder=samples] [repeats=3]
// Environment: OCR_BENCH_DPI (scan resolution, 300), OCR_BENCH_GENERATED=N
// (N generated contracts besides the samples), OCR_BENCH_SCANS_ONLY=1 (no
// text-PDF runs), OCR_BENCH_KEEP=DIR (keep the scans there).
#include <sys/resource.h>

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine_policy.h"
#include "image_pdf.h"
#include "mask_report_json.h"
#include "masking_engine.h"
#include "pdf_pipeline.h"
#include "pdf_render.h"
#include "corpus.h"
#include "policy_loader.h"
#include "text/normalize.h"
#include "text/utf.h"
#include "text_pipeline.h"

namespace fs = std::filesystem;
using namespace mireval;

namespace {

const char* IPAEX_GOTHIC = "/usr/share/fonts/opentype/ipaexfont-gothic/ipaexg.ttf";
// The scans' resolution: OCR_BENCH_DPI, else 300.
double SCAN_DPI = 300.0;
constexpr int OUT_DPI = 100;  // the output pages are inspected at this resolution
constexpr int LINES_PER_PAGE = 44;
constexpr size_t LINE_CHARS = 46;
constexpr double PAGE_W = 595.0, PAGE_H = 842.0;

// Where one character of the TXT sample is drawn: page, ink box in points.
struct Placed {
    int page = -1;
    QRectF ink;
};

struct Layout {
    std::vector<std::vector<std::pair<double, std::u32string>>> pages;  // baseline y, text
    std::vector<Placed> placed;  // per character of the text
};

// The sample's lines cut at LINE_CHARS, LINES_PER_PAGE a page, with the ink
// box of each character (measured once per character). `font` has its size
// in scan pixels.
Layout lay_out(const std::u32string& text, const QFont& font) {
    Layout layout;
    layout.placed.resize(text.size());
    const QFontMetricsF fm(font);
    const double pt = 72.0 / SCAN_DPI;
    std::map<char32_t, QRectF> ink_of;
    auto ink = [&](char32_t c) {
        auto it = ink_of.find(c);
        if (it != ink_of.end()) return it->second;
        QImage img(200, 200, QImage::Format_Grayscale8);
        img.fill(Qt::white);
        {
            QPainter p(&img);
            p.setFont(font);
            p.setPen(Qt::black);
            p.drawText(QPointF(50, 150), QString::fromStdU32String(std::u32string(1, c)));
        }
        int x0 = 200, y0 = 200, x1 = -1, y1 = -1;
        for (int y = 0; y < 200; ++y)
            for (int x = 0; x < 200; ++x)
                if (img.constScanLine(y)[x] < 128) {
                    x0 = std::min(x0, x), y0 = std::min(y0, y);
                    x1 = std::max(x1, x), y1 = std::max(y1, y);
                }
        QRectF r = x1 < 0 ? QRectF()
                          : QRectF((x0 - 50) * pt, (y0 - 150) * pt, (x1 - x0 + 1) * pt, (y1 - y0 + 1) * pt);
        ink_of[c] = r;
        return r;
    };
    size_t pos = 0;
    int line_no = 0;
    while (pos <= text.size()) {
        size_t end = text.find(U'\n', pos);
        if (end == std::u32string::npos) end = text.size();
        for (size_t s = pos; s < end || s == pos; s += LINE_CHARS) {
            const size_t e = std::min(end, s + LINE_CHARS);
            const int page = line_no / LINES_PER_PAGE;
            const double baseline = 64 + (line_no % LINES_PER_PAGE) * 17.0;
            if (static_cast<size_t>(page) >= layout.pages.size()) layout.pages.emplace_back();
            const std::u32string piece = text.substr(s, e - s);
            layout.pages[static_cast<size_t>(page)].emplace_back(baseline, piece);
            for (size_t k = s; k < e; ++k) {
                const double x =
                    56 + pt * fm.horizontalAdvance(QString::fromStdU32String(text.substr(s, k - s)));
                const QRectF r = ink(text[k]);
                if (!r.isEmpty()) layout.placed[k] = {page, r.translated(x, baseline)};
            }
            ++line_no;
            if (e == end) break;
        }
        pos = end + 1;
    }
    return layout;
}

void write_scan(const Layout& layout, const QFont& font, const fs::path& path) {
    ImagePdfOptions options;
    options.mode.assign(1, 'L');  // (assigning the literal trips a false -Wrestrict in GCC 12)
    options.resolution = SCAN_DPI;
    ImagePdfWriter writer(path.string(), options);
    const double px = SCAN_DPI / 72.0;
    for (const auto& lines : layout.pages) {
        QImage page(static_cast<int>(PAGE_W * px), static_cast<int>(PAGE_H * px),
                    QImage::Format_Grayscale8);
        page.fill(Qt::white);
        QPainter p(&page);
        p.setFont(font);
        p.setPen(Qt::black);
        for (const auto& [y, text] : lines)
            p.drawText(QPointF(56 * px, y * px), QString::fromStdU32String(text));
        p.end();
        writer.add_page(page);
    }
    writer.finish();
}

void write_text_pdf(const Layout& layout, QFont font, const fs::path& path) {
    font.setPointSizeF(font.pixelSize() * 72.0 / SCAN_DPI);
    QPdfWriter writer(QString::fromStdString(path.string()));
    writer.setResolution(72);
    writer.setPageSize(QPageSize(QSizeF(PAGE_W, PAGE_H), QPageSize::Point));
    writer.setPageMargins(QMarginsF(0, 0, 0, 0));
    QPainter p(&writer);
    p.setFont(font);
    for (size_t i = 0; i < layout.pages.size(); ++i) {
        if (i > 0) writer.newPage();
        for (const auto& [y, text] : layout.pages[i]) p.drawText(QPointF(56, y), QString::fromStdU32String(text));
    }
    p.end();
}

std::string key_of(const json& hit) {
    std::u32string s = nfkc(from_utf8(hit.value("original", "")));
    std::u32string out;
    for (char32_t c : s)
        if (c != U' ' && c != U'\n' && c != U'\t' && c != U'\u3000') out.push_back(c);
    return to_utf8(out);
}

bool masked(const json& hit) { return hit.value("reason", "").rfind("keep", 0) != 0; }

// Share of dark pixels in `r` (points) on `img` (OUT_DPI).
bool ink_covered(const QImage& img, const QRectF& r) {
    const double s = OUT_DPI / 72.0;
    const int x0 = static_cast<int>(std::ceil(r.left() * s)), x1 = static_cast<int>(std::floor(r.right() * s));
    const int y0 = static_cast<int>(std::ceil(r.top() * s)), y1 = static_cast<int>(std::floor(r.bottom() * s));
    int dark = 0, all = 0;
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x) {
            if (x < 0 || y < 0 || x >= img.width() || y >= img.height()) continue;
            ++all;
            dark += img.pixelColor(x, y).value() < 100;
        }
    if (all == 0) {
        const QPointF c = r.center() * s;
        return img.pixelColor(static_cast<int>(c.x()), static_cast<int>(c.y())).value() < 100;
    }
    return dark >= 0.9 * all;
}

// Processor time of this process (all threads), which a busy machine does
// not inflate the way it inflates wall time.
double cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    tune_allocator_for_page_images();
    const fs::path samples = argc > 1 ? argv[1] : "samples";
    const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    if (const char* dpi = std::getenv("OCR_BENCH_DPI")) SCAN_DPI = std::max(72, std::atoi(dpi));
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int qargc = 1;
    char name[] = "ocr_bench";
    char* qargv[] = {name, nullptr};
    QGuiApplication app(qargc, qargv);
    const int id = QFontDatabase::addApplicationFont(IPAEX_GOTHIC);
    QFont font(QFontDatabase::applicationFontFamilies(id).value(0));
    font.setPixelSize(static_cast<int>(std::lround(10.5 * SCAN_DPI / 72.0)));

    const fs::path root = fs::temp_directory_path() / "mireval_ocr_bench";
    fs::remove_all(root);
    fs::create_directories(root / "base" / "resources" / "dict");
    std::ofstream(root / "base" / "resources" / "masking_policy.yaml") << POLICY_TEMPLATE;
    MaskingEngine engine = load_masking_engine((root / "base/resources/masking_policy.yaml").string(),
                         (root / "base").string());

    size_t total = 0, found_all = 0, covered_all = 0, pages_all = 0;
    double ocr_secs_all = 0.0, ocr_cpu_all = 0.0;
    std::vector<fs::path> texts;
    for (const auto& e : fs::directory_iterator(samples))
        if (e.path().extension() == ".txt") texts.push_back(e.path());
    std::sort(texts.begin(), texts.end());
    // OCR_BENCH_GENERATED=N adds N generated contracts (other seeds, other
    // names and numbers) of about 2,500 characters.
    const int generated =
        std::getenv("OCR_BENCH_GENERATED") ? std::atoi(std::getenv("OCR_BENCH_GENERATED")) : 0;
    for (int k = 0; k < generated; ++k) {
        const fs::path p = root / ("generated_contract_" + std::to_string(k + 1) + ".txt");
        std::ofstream(p) << to_utf8(bench::make_contract_corpus(2500, 1000 + 77 * k));
        texts.push_back(p);
    }
    // OCR_BENCH_KEEP=DIR keeps each scan there (for runs of the CLI).
    const char* keep = std::getenv("OCR_BENCH_KEEP");
    for (const fs::path& txt : texts) {
        const std::u32string text = _read_text_auto(txt.string());
        const MaskResult ref = engine.mask_text_with_report(text, txt.filename().string());
        const Layout layout = lay_out(text, font);
        const fs::path scan = root / "scan.pdf", out = root / "masked_scan.pdf";
        write_scan(layout, font, scan);
        if (keep)
            fs::copy_file(scan, fs::path(keep) / (txt.stem().string() + ".pdf"),
                          fs::copy_options::overwrite_existing);

        const auto t0 = std::chrono::steady_clock::now();
        const double cpu0 = cpu_seconds();
        const PipelineResult r = process_pdf_file(scan.string(), out.string(), engine,
                                                  [](const std::string& line) {
                                                      if (line.rfind("ocr:", 0) == 0)
                                                          std::printf("  %s\n", line.c_str());
                                                  });
        const double secs = seconds_since(t0);
        const double cpu = cpu_seconds() - cpu0;
        const json r_report = pipeline_report_json(r);
        // OCR_BENCH_TEXT=FILE keeps the text the scan was read as.
        if (const char* dump = std::getenv("OCR_BENCH_TEXT")) std::ofstream(dump) << to_utf8(r.original_text);

        std::multiset<std::string> got;
        for (const json& h : r_report["hits"])
            if (masked(h)) got.insert(key_of(h));
        std::vector<QImage> out_pages;
        PageIterator it = iter_render_pages(out.string(), OUT_DPI, true);
        while (auto p = it.next()) out_pages.push_back(p->image);

        size_t n = 0, found = 0, covered = 0;
        // Held by name: a loop over a member of the temporary would read a
        // destroyed object.
        const json ref_report = mask_report_to_json(ref.report);
        for (const json& h : ref_report["hits"]) {
            if (!masked(h)) continue;
            ++n;
            auto f = got.find(key_of(h));
            if (f != got.end()) {
                ++found;
                got.erase(f);
            }
            bool all = true;
            for (long long k = h["start"].get<long long>(); k < h["end"].get<long long>(); ++k) {
                const Placed& pl = layout.placed[static_cast<size_t>(k)];
                if (pl.page < 0) continue;
                all = all && ink_covered(out_pages[static_cast<size_t>(pl.page)], pl.ink);
            }
            covered += all;
            if (!all || f == got.end())
                std::printf("  %s%s %s %s\n", f == got.end() ? "[not found]" : "",
                            all ? "" : "[not covered]", h.value("entity_type", "").c_str(),
                            h.value("original", "").c_str());
        }
        std::printf("%s: %zu pages, TXT findings %zu, found %zu (%.1f%%), covered %zu (%.1f%%), "
                    "%.2f s, %.2f s/page (CPU %.2f s/page), OCR pages %s\n",
                    txt.filename().string().c_str(), layout.pages.size(), n, found,
                    100.0 * found / std::max<size_t>(n, 1), covered,
                    100.0 * covered / std::max<size_t>(n, 1), secs, secs / layout.pages.size(), cpu / layout.pages.size(),
                    r_report.value("ocr_pages", json::array()).dump().c_str());
        total += n, found_all += found, covered_all += covered, pages_all += layout.pages.size();
        ocr_secs_all += secs;
        ocr_cpu_all += cpu;

        if (std::getenv("OCR_BENCH_SCANS_ONLY")) continue;
        // The same pages with a text layer: OCR on and off, alternated.
        const fs::path text_pdf = root / "text.pdf";
        write_text_pdf(layout, font, text_pdf);
        double on = 0.0, off = 0.0;
        bool ocr_ran = false;
        auto run_text = [&](bool ocr) {
            engine.policy["pdf"]["ocr"] = ocr;
            const auto t1 = std::chrono::steady_clock::now();
            const PipelineResult tr =
                process_pdf_file(text_pdf.string(), (root / "masked_text.pdf").string(), engine);
            const json tr_report = pipeline_report_json(tr);
            ocr_ran = ocr_ran || tr_report.contains("ocr_pages");
            return seconds_since(t1);
        };
        run_text(true);  // warm-up: first loads of fonts and libraries
        // Alternated, each order as often, so drifting load hits both alike.
        for (int i = 0; i < repeats; ++i) {
            const bool first = i % 2 == 0;
            (first ? on : off) += run_text(first);
            (first ? off : on) += run_text(!first);
        }
        engine.policy["pdf"].erase("ocr");
        std::printf("  text PDF: OCR on %.3f s/run, off %.3f s/run, ratio on/off %.3f, OCR ran: %s\n",
                    on / repeats, off / repeats, on / off, ocr_ran ? "yes" : "no");
    }
    std::printf("all samples: %zu pages, found %.1f%%, covered %.1f%% of %zu TXT findings, %.2f s/page "
                "(CPU %.2f s/page)\n",
                pages_all, 100.0 * found_all / std::max<size_t>(total, 1),
                100.0 * covered_all / std::max<size_t>(total, 1), total,
                ocr_secs_all / std::max<size_t>(pages_all, 1),
                ocr_cpu_all / std::max<size_t>(pages_all, 1));
    fs::remove_all(root);
    return 0;
}
