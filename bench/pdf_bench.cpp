// The raster PDF route on a generated Japanese contract: pages per second and
// peak resident memory of process_pdf_file with a real engine, for a short
// and a long document (peak memory must not grow with the page count), and
// `pdftoppm -r 200 -jpeg` on the long one for comparison.
//
// Every measurement runs in a child process of its own, so that one's peak
// memory (getrusage's high-water mark) is not another's.
//
// Usage: pdf_bench [pages=100]
//
// Single steps for bench/pdf_vs_pymupdf.py, which alternates them with a
// PyMuPDF script in one session:
//   pdf_bench make OUT.pdf PAGES        writes the generated contract
//   pdf_bench run SRC DST [gray] [RECTS] runs the route once and prints one
//       JSON line: wall and CPU seconds (this process and its children), peak
//       RSS of each; with RECTS the painted rectangles (page, x0, y0, x1, y1
//       in pixels) are written there after the timed run, one per line.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFontDatabase>
#include <QGuiApplication>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "engine_policy.h"
#include "pdf_render.h"
#include "corpus.h"
#include "masking_engine.h"
#include "pdf_pipeline.h"
#include "pdf_text.h"
#include "post_check.h"
#include "policy_loader.h"
#include "text/utf.h"

namespace fs = std::filesystem;
using namespace mireval;

namespace {

// write_contract_pdf loads this one font file. When it is missing Qt yields no family name, and
// generation stops with an error instead of drawing in some fallback font.
const char* IPAEX_GOTHIC = "/usr/share/fonts/opentype/ipaexfont-gothic/ipaexg.ttf";

// The value is a high-water mark for the whole life of the process, so it never falls again.
// Reading it before and after a step shows growth, not current use.
double peak_rss_mb() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// Runs `fn` in a child process and waits for it; false when it failed.
bool in_child(const std::function<int()>& fn) {
    // Text still in the stdio buffer would be copied into the child by fork and printed twice, so
    // the buffer is emptied first.
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        // Failure is the default: when fn throws, rc keeps this 1 and the parent sees a failed
        // child.
        int rc = 1;
        try {
            rc = fn();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "error: %s\n", e.what());
        }
        // _exit skips the atexit handlers and the stdio flush, so what the child printed has to be
        // pushed out by hand before it.
        std::fflush(stdout);
        _exit(rc);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal, for example when memory runs out, has no exit status and counts
    // as failed too.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A4 pages of 10.5 pt text, 44 lines of at most 46 characters each.
int write_contract_pdf(const fs::path& path, int pages) {
    // Qt picks its platform plugin while QGuiApplication is constructed, so this must come first;
    // offscreen needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // QGuiApplication keeps a reference to argc and uses argv later, so both must live as long as
    // app does.
    int argc = 1;
    char name[] = "pdf_bench";
    char* argv[] = {name, nullptr};
    QGuiApplication app(argc, argv);
    const int id = QFontDatabase::addApplicationFont(IPAEX_GOTHIC);
    const QString family = QFontDatabase::applicationFontFamilies(id).value(0);
    if (family.isEmpty()) {
        std::fprintf(stderr, "font not found: %s\n", IPAEX_GOTHIC);
        return 1;
    }
    // Both limits fit A4: the last baseline is 64 + 43 * 17 = 795 of 842 points, and 46 full-width
    // characters take 483 points from x = 56, ending at 539 of 595.
    const int lines_per_page = 44;
    const size_t width = 46;
    const std::u32string corpus =
        bench::make_contract_corpus(static_cast<size_t>(pages) * lines_per_page * 30);
    std::vector<std::u32string> lines;
    size_t pos = 0;
    // A corpus line of 100 characters becomes pieces of 46, 46 and 8; an empty one adds nothing.
    // The count is tested between corpus lines, so the list may end slightly longer than needed,
    // and the drawing loop ignores the surplus.
    while (pos < corpus.size() && lines.size() < static_cast<size_t>(pages) * lines_per_page) {
        size_t end = corpus.find(U'\n', pos);
        if (end == std::u32string::npos) end = corpus.size();
        for (size_t s = pos; s < end; s += width)
            lines.push_back(corpus.substr(s, std::min(width, end - s)));
        // Steps over the newline. After a last line without one, pos ends up past the corpus size
        // and the loop stops.
        pos = end + 1;
    }
    QPdfWriter writer(QString::fromStdString(path.string()));
    // At 72 dots per inch one painter unit is one point, so the coordinates below are points.
    writer.setResolution(72);
    writer.setPageSize(QPageSize(QPageSize::A4));
    writer.setPageMargins(QMarginsF(0, 0, 0, 0));
    QPainter painter(&writer);
    QFont font(family);
    font.setPointSizeF(10.5);
    painter.setFont(font);
    for (int p = 0; p < pages; ++p) {
        // The writer already starts on its first page; a call for p = 0 would leave a blank sheet
        // in front.
        if (p > 0) writer.newPage();
        for (int l = 0; l < lines_per_page; ++l) {
            const size_t i = static_cast<size_t>(p) * lines_per_page + l;
            // When the text runs out the rest of the page stays empty, but the outer loop still
            // adds the remaining pages, so the file has the number of pages asked for.
            if (i >= lines.size()) break;
            painter.drawText(QPointF(56, 64 + l * 17.0), QString::fromStdU32String(lines[i]));
        }
    }
    painter.end();
    return 0;
}

// Switches grayscale on by adding a line to the policy text itself. The searched key is 6
// characters long with its newlines, so at + 6 is the start of the line below it. If the key is
// not found, the text comes back unchanged.
std::string policy_text(bool grayscale) {
    std::string text(POLICY_TEMPLATE);
    if (grayscale) {
        const size_t at = text.find("\npdf:\n");
        if (at != std::string::npos) text.insert(at + 6, "  grayscale_default: true\n");
    }
    return text;
}

// Adds user and system time. With RUSAGE_CHILDREN it covers children that have ended and been
// waited for, so a child still running is not in the sum.
double cpu_seconds(int who) {
    rusage ru{};
    getrusage(who, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// For RUSAGE_CHILDREN Linux reports the largest single child, not the sum of them, so this figure
// and the one for RUSAGE_SELF must not be read as a total.
double peak_rss_mb_of(int who) {
    rusage ru{};
    getrusage(who, &ru);
    return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// Builds a throwaway base directory, loads the engine from it and times one conversion. Loading
// comes before the clocks start, so it is not in the wall or CPU time, though its memory does
// count in the peak. The process id in the directory name keeps simultaneous runs apart.
int run_once(const fs::path& src, const fs::path& dst, bool grayscale, const fs::path& rects_out) {
    const fs::path base = fs::temp_directory_path() / ("mireval_pdf_bench_base_" + std::to_string(getpid()));
    fs::create_directories(base / "resources" / "dict");
    // The temporary stream is destroyed at the end of this statement, which writes and closes the
    // file before the engine loads it.
    std::ofstream(base / "resources" / "masking_policy.yaml") << policy_text(grayscale);
    MaskingEngine engine = load_masking_engine((base / "resources/masking_policy.yaml").string(), base.string());
    // CPU time already used, by loading and by earlier children, is noted here and subtracted
    // afterwards.
    const double cpu0 = cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN);
    const auto t0 = std::chrono::steady_clock::now();
    const PipelineResult r = process_pdf_file(src.string(), dst.string(), engine);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN) - cpu0;
    const json r_report = pipeline_report_json(r);
    const int pages = r_report["pdf_stats"]["pages"].get<int>();
    // The peaks are read here, before the optional second extraction below can raise them.
    std::printf("{\"pages\": %d, \"wall_s\": %.3f, \"cpu_s\": %.3f, \"peak_rss_mb\": %.1f, "
                "\"peak_rss_children_mb\": %.1f, \"rects\": %d, \"post_check\": \"%s\", "
                "\"output_mb\": %.2f}\n",
                pages, wall, cpu, peak_rss_mb_of(RUSAGE_SELF), peak_rss_mb_of(RUSAGE_CHILDREN),
                r_report["pdf_stats"]["rects_drawn"].get<int>(),
                r_report["pdf_stats"]["post_check_severity"].get<std::string>().c_str(),
                static_cast<double>(fs::file_size(dst)) / (1024.0 * 1024.0));
    if (!rects_out.empty()) {
        // Extracts the text again for the character positions that the rectangles are computed
        // from, outside the timed part.
        const ExtractionResult ex = extract_text_with_positions(src.string());
        std::ofstream out(rects_out);
        for (const json& hit : r_report["hits"]) {
            const std::string reason = hit.value("reason", "");
            // A reason that begins with "keep" marks a finding left unmasked, so it has no
            // rectangle to list.
            if (reason.rfind("keep", 0) == 0) continue;
            for (const ImageRect& rect :
                 _build_image_rects_for_hit(hit, ex.chars, ex.page_sizes, DEFAULT_DPI, 1.0)) {
                const auto [x0, y0, x1, y1] = rect.as_int_tuple();
                out << rect.page_idx << ' ' << x0 << ' ' << y0 << ' ' << x1 << ' ' << y1 << '\n';
            }
        }
    }
    fs::remove_all(base);
    return 0;
}

// Meant to run inside in_child, with an engine of its own, so the short and the long document do
// not share a peak. The mark taken after loading shows how much of the final peak was there before
// the conversion.
int run_pipeline(const fs::path& base, const fs::path& src, const fs::path& dst, int pages) {
    MaskingEngine engine = load_masking_engine((base / "resources/masking_policy.yaml").string(), base.string());
    const double rss_before = peak_rss_mb();
    const auto t0 = std::chrono::steady_clock::now();
    const PipelineResult r = process_pdf_file(src.string(), dst.string(), engine);
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const json r_report = pipeline_report_json(r);
    std::printf(
        "process_pdf_file %3d pages: %6.2f s  %5.2f pages/s  peak RSS %6.1f MB (%.1f MB before the "
        "run)  "
        "hits %zu  rects %d  post-check %s  output %.1f MB\n",
        pages, secs, pages / secs, peak_rss_mb(), rss_before, r_report["hits"].size(),
        r_report["pdf_stats"]["rects_drawn"].get<int>(),
        r_report["pdf_stats"]["post_check_severity"].get<std::string>().c_str(),
        static_cast<double>(fs::file_size(dst)) / (1024.0 * 1024.0));
    return 0;
}

// Where the time of one run goes: each stage of the route on its own.
int run_stages(const fs::path& src, const fs::path& masked, int pages) {
    // Runs fn once and prints its time; n is used for the rate alone and does not limit the work.
    auto timed = [](const char* what, int n, auto&& fn) {
        const auto t0 = std::chrono::steady_clock::now();
        fn();
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf("  stage %-34s %6.2f s  %6.2f pages/s\n", what, secs, n / secs);
    };
    timed("text with positions (poppler)", pages, [&] { extract_text_with_positions(src.string()); });
    timed("render only (PDFium)", pages, [&] {
        // Pages are pulled one at a time and dropped, so this measures rendering without painting
        // or encoding.
        PageIterator it = iter_render_pages(src.string(), DEFAULT_DPI, false);
        while (it.next()) {
        }
    });
    // Needs the masked file from an earlier run_pipeline, so main calls the stages last.
    timed("post-check of the output", pages, [&] { inspect_pdf(masked.string()); });
    return 0;
}

}  // namespace

// Handles the two single steps first; anything else is read as a page count for the full
// comparison. That generates both inputs, converts each, times the stages, and then runs pdftoppm
// on the long file.
int main(int argc, char** argv) {
    // Done before any fork, so that the children start with the same allocator settings.
    mireval::tune_allocator_for_page_images();
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "make" && argc == 4)
        return in_child([&] { return write_contract_pdf(argv[2], std::atoi(argv[3])); }) ? 0 : 1;
    // Runs in this process, without in_child, because the JSON line reports this process and its
    // children separately.
    if (command == "run" && argc >= 4) {
        const bool gray = argc > 4 && std::string(argv[4]) == "gray";
        return run_once(argv[2], argv[3], gray, argc > 5 ? argv[5] : "");
    }
    const int pages = argc > 1 ? std::atoi(argv[1]) : 100;
    // A quarter of the pages, 25 for 100, but at least one: 3 / 4 would give 0.
    const int short_pages = std::max(1, pages / 4);
    const fs::path root = fs::temp_directory_path() / "mireval_pdf_bench";
    fs::remove_all(root);
    fs::create_directories(root / "base" / "resources" / "dict");
    std::ofstream(root / "base" / "resources" / "masking_policy.yaml") << POLICY_TEMPLATE;

    const fs::path long_pdf = root / "contract_long.pdf";
    const fs::path short_pdf = root / "contract_short.pdf";
    if (!in_child([&] { return write_contract_pdf(long_pdf, pages); }) ||
        !in_child([&] { return write_contract_pdf(short_pdf, short_pages); })) {
        std::fprintf(stderr, "could not generate the test PDFs\n");
        return 1;
    }
    std::printf("input: %d pages, %.1f MB; %d pages, %.1f MB\n", pages,
                static_cast<double>(fs::file_size(long_pdf)) / (1024.0 * 1024.0), short_pages,
                static_cast<double>(fs::file_size(short_pdf)) / (1024.0 * 1024.0));

    bool ok = in_child([&] {
        return run_pipeline(root / "base", short_pdf, root / "masked_short.pdf", short_pages);
    });
    // The call stands to the left of ok, so the long run happens even when the short one failed,
    // and the earlier failure is still kept.
    ok = in_child([&] {
             return run_pipeline(root / "base", long_pdf, root / "masked_long.pdf", pages);
         }) &&
         ok;

    ok = in_child([&] { return run_stages(long_pdf, root / "masked_long.pdf", pages); }) && ok;

    fs::create_directories(root / "ppm");
    // The command goes through a shell; the quotes keep a temporary path with spaces in one piece.
    const std::string cmd =
        "pdftoppm -r 200 -jpeg '" + long_pdf.string() + "' '" + (root / "ppm" / "p").string() + "'";
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = std::system(cmd.c_str());
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (rc == 0)
        std::printf("pdftoppm -r 200 -jpeg %3d pages: %6.2f s  %5.2f pages/s\n", pages, secs,
                    pages / secs);
    else
        std::printf("pdftoppm failed (exit %d)\n", rc);

    fs::remove_all(root);
    // A failed pdftoppm fails the benchmark as well, even when all measured runs succeeded.
    return ok && rc == 0 ? 0 : 1;
}
