#include "ocr.h"

#include <leptonica/allheaders.h>
#include <QPdfDocument>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "errors.h"
#include "fields/field_labels.h"
#include "masking_engine.h"
#include "pdf_render.h"
#include "text/normalize.h"
#include "text/utf.h"

namespace mireval {

namespace fs = std::filesystem;

namespace {

// A horizontal reading at least this confident is taken without trying the
// vertical model (which costs a second recognition of the page).
constexpr double CONFIDENT_READING = 85.0;

// How far (in line heights) a character's box reaches past its cut into its
// neighbours: hiding a sliver of a neighbour is better than leaving a sliver
// of a finding.
constexpr double OVERLAP = 0.12;

// A step between two full-width letters this much (a share of the line's
// pitch) longer than the pitch holds a blank.
constexpr double BLANK_STEP = 0.2;

struct DeleteText {
    void operator()(char* p) const { delete[] p; }
};

bool latin_or_digit(char32_t c) {
    return (c >= U'0' && c <= U'9') || (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') ||
           (c >= U'\uFF10' && c <= U'\uFF19') || (c >= U'\uFF21' && c <= U'\uFF3A') ||
           (c >= U'\uFF41' && c <= U'\uFF5A') || c == U'.' || c == U',' || c == U':' ||
           c == U'-' || c == U'@' || c == U')' || c == U'(';
}

void push_unpositioned(std::vector<OcrChar>& out, int page_idx, char32_t c) {
    OcrChar oc;
    oc.pos.page_idx = page_idx;
    oc.pos.ch = c;
    out.push_back(oc);
}

struct Symbol {
    std::u32string text;
    int box[4];  // left, top, right, bottom in pixels, as Tesseract gives it
    float confidence;
    bool word_start;
};

// Letters set in the full width of a Japanese font, each centred in its
// square: kanji (and the iteration marks), kana and full-width Latin letters
// and digits; not punctuation, whose ink sits in one side of its square.
bool full_width_letter(char32_t c) {
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x20000 && c <= 0x3FFFF) ||
           (c >= 0x3005 && c <= 0x3007) || (c >= 0x3041 && c <= 0x3096) ||
           (c >= 0x30A1 && c <= 0x30FA) || c == 0x30FC || (c >= 0xFF10 && c <= 0xFF19) ||
           (c >= 0xFF21 && c <= 0xFF3A) || (c >= 0xFF41 && c <= 0xFF5A);
}

// Where the ink of one symbol lies along its line (pixels), when the cuts on
// both sides of it ran through paper, so the extent is its glyph's alone.
struct InkSpan {
    int lo = 0, hi = -1;
    bool clean = false;
};

// Boxes of the symbols of one text line on `grey` (the page picture).
// Across the line every box takes the line's extent, so that one finding on
// one line is one even rectangle over its glyphs. Along the line the
// recogniser's own symbol and word edges are rough (the horizontal model's
// are often a third of a glyph off; the vertical model's are in the frame of
// the rotated line and useless), so the line is cut between its symbols at
// the blank column (or row) of the picture nearest to where the symbols
// meet: the midpoint of their centres when those are plausible, else an
// even share of the line. Each box then reaches a little past its cuts, so a
// glyph a cut went through is still covered.
// Returns, per symbol, the extent of its ink between its cuts.
std::vector<InkSpan> place_line(std::vector<Symbol>& symbols, const int line[4], bool vertical,
                                const QImage& grey) {
    if (symbols.empty()) return {};
    const size_t n = symbols.size();
    // Along-the-line coordinates: x for horizontal lines, y for vertical ones.
    const int lo = vertical ? line[1] : line[0];
    const int hi = vertical ? line[3] : line[2];
    const int across_lo = vertical ? line[0] : line[1];
    const int across_hi = vertical ? line[2] : line[3];
    const double thickness = std::max(1, across_hi - across_lo);

    std::vector<double> centre(n);
    bool plausible = !vertical;
    for (size_t i = 0; i < n; ++i) {
        const int* b = symbols[i].box;
        centre[i] = (b[0] + b[2]) / 2.0;
        plausible = plausible && b[0] <= b[2] && b[2] - b[0] < 1.5 * thickness &&
                    centre[i] >= lo && centre[i] <= hi && (i == 0 || centre[i] > centre[i - 1]);
    }
    // Ink per column (row) of the line.
    auto ink = [&](int at) {
        int count = 0;
        if (vertical) {
            if (at < 0 || at >= grey.height()) return 0;
            const uchar* row = grey.constScanLine(at);
            for (int x = std::max(across_lo, 0); x <= std::min(across_hi, grey.width() - 1); ++x)
                count += row[x] < 160;
        } else {
            if (at < 0 || at >= grey.width()) return 0;
            for (int y = std::max(across_lo, 0); y <= std::min(across_hi, grey.height() - 1); ++y)
                count += grey.constScanLine(y)[at] < 160;
        }
        return count;
    };
    std::vector<int> cut(n + 1);
    cut[0] = lo;
    cut[n] = hi;
    const int reach = static_cast<int>(0.35 * thickness);
    for (size_t i = 1; i < n; ++i) {
        const double expected = plausible ? (centre[i - 1] + centre[i]) / 2.0
                                          : lo + (hi - lo) * static_cast<double>(i) / n;
        const int e = static_cast<int>(std::lround(expected));
        int best = std::clamp(e, cut[i - 1], hi);
        int best_ink = ink(best);
        for (int d = 1; d <= reach && best_ink > 0; ++d)
            for (int at : {e - d, e + d}) {
                if (at <= cut[i - 1] || at >= hi) continue;
                const int v = ink(at);
                if (v < best_ink) {
                    best = at;
                    best_ink = v;
                }
            }
        cut[i] = std::max(best, cut[i - 1]);
    }
    std::vector<InkSpan> spans(n);
    for (size_t i = 0; i < n; ++i) {
        InkSpan& span = spans[i];
        const int end = i + 1 == n ? cut[n] + 1 : cut[i + 1];
        for (int at = cut[i]; at < end; ++at)
            if (ink(at) > 0) {
                if (span.hi < span.lo) span.lo = at;
                span.hi = at;
            }
        // The line's own ends are edges of ink by definition.
        span.clean = span.hi >= span.lo && (i == 0 || ink(cut[i]) == 0) &&
                     (i + 1 == n || ink(cut[i + 1]) == 0) &&
                     span.hi - span.lo + 1 <= 1.2 * thickness;
    }
    const int overlap = static_cast<int>(std::lround(OVERLAP * thickness));
    for (size_t i = 0; i < n; ++i) {
        int* b = symbols[i].box;
        const int from = i == 0 ? cut[i] : std::max(lo, cut[i] - overlap);
        const int to = i + 1 == n ? cut[i + 1] : std::min(hi, cut[i + 1] + overlap);
        if (vertical) {
            b[0] = across_lo;
            b[2] = across_hi;
            b[1] = from;
            b[3] = to;
        } else {
            b[0] = from;
            b[2] = to;
            b[1] = across_lo;
            b[3] = across_hi;
        }
    }
    return spans;
}

// Before which symbols of a line a blank was dropped: the Japanese model
// gives none between two full-width letters, so 「代表取締役 山田太郎」 would
// read as one word. Full-width letters stand on an even pitch (one em, or a
// little more on a justified line) with their ink centred in their squares,
// so a step between the centres of two neighbours that exceeds the line's
// pitch by a fifth of it (the gap the layout stage takes as a blank on a
// text layer) holds a blank. The pitch is the lower median of the line's
// steps between full-width letters; a line with fewer than two such steps
// gets no blanks. Two checks keep a symbol that was given the wrong glyph
// from inventing a blank: ink as wide as the pitch is more than one glyph,
// and the recogniser must have started a word there too (it marks words far
// more often than there are blanks, but it has seen the gap).
std::vector<bool> dropped_blanks(const std::vector<Symbol>& symbols,
                                 const std::vector<InkSpan>& spans) {
    const size_t n = symbols.size();
    std::vector<bool> blank(n, false);
    if (spans.size() != n) return blank;
    auto letter = [&](size_t i) {
        return spans[i].clean && !symbols[i].text.empty() &&
               full_width_letter(symbols[i].text.front()) &&
               full_width_letter(symbols[i].text.back());
    };
    auto centre = [&](size_t i) { return (spans[i].lo + spans[i].hi) / 2.0; };
    std::vector<double> steps;
    for (size_t i = 1; i < n; ++i)
        if (letter(i - 1) && letter(i)) steps.push_back(centre(i) - centre(i - 1));
    if (steps.size() < 2) return blank;
    std::sort(steps.begin(), steps.end());
    const double pitch = steps[(steps.size() - 1) / 2];
    if (!(pitch > 0.0)) return blank;
    auto one_glyph = [&](size_t i) { return spans[i].hi - spans[i].lo + 1 < pitch; };
    for (size_t i = 1; i < n; ++i)
        blank[i] = symbols[i].word_start && letter(i - 1) && letter(i) && one_glyph(i - 1) &&
                   one_glyph(i) && centre(i) - centre(i - 1) > (1.0 + BLANK_STEP) * pitch;
    return blank;
}

// One recognition of the page already set on `api`, as character records.
// `vertical_share` is set to the share of characters on lines that the
// layout analysis found to be vertical.
OcrPage collect(tesseract::TessBaseAPI& api, const QImage& grey, int page_idx, double dpi,
                double page_height_pt, double& vertical_share) {
    vertical_share = 0.0;
    OcrPage page;
    std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
    if (!it) return page;
    const double pt = PT_PER_INCH / dpi;
    double sum = 0.0;
    size_t positioned = 0, on_vertical_lines = 0;
    int line[4] = {0, 0, 0, 0};
    bool line_vertical = false;
    std::vector<Symbol> symbols;  // of the current line

    auto flush_line = [&] {
        const std::vector<bool> dropped =
            dropped_blanks(symbols, place_line(symbols, line, line_vertical, grey));
        for (size_t k = 0; k < symbols.size(); ++k) {
            const Symbol& sym = symbols[k];
            // Blanks between words only where both sides are Latin or digits,
            // and where the line's geometry shows one between full-width letters.
            const bool mid_line = !page.chars.empty() && page.chars.back().pos.ch != U'\n';
            if (mid_line && ((sym.word_start && latin_or_digit(page.chars.back().pos.ch) &&
                              latin_or_digit(sym.text.front())) ||
                             dropped[k]))
                push_unpositioned(page.chars, page_idx, U' ');
            // A symbol Tesseract gives as several code points shares its box.
            const double share = static_cast<double>(sym.box[2] - sym.box[0]) /
                                 static_cast<double>(sym.text.size());
            for (size_t i = 0; i < sym.text.size(); ++i) {
                OcrChar oc;
                oc.pos.page_idx = page_idx;
                oc.pos.ch = sym.text[i];
                oc.pos.x0 = (sym.box[0] + share * static_cast<double>(i)) * pt;
                oc.pos.x1 = (sym.box[0] + share * static_cast<double>(i + 1)) * pt;
                oc.pos.y0 = page_height_pt - sym.box[3] * pt;
                oc.pos.y1 = page_height_pt - sym.box[1] * pt;
                oc.confidence = sym.confidence;
                page.chars.push_back(oc);
                sum += sym.confidence;
                ++positioned;
                if (line_vertical) ++on_vertical_lines;
            }
        }
        symbols.clear();
    };

    do {
        if (it->Empty(tesseract::RIL_SYMBOL)) continue;
        const bool line_start = it->IsAtBeginningOf(tesseract::RIL_TEXTLINE);
        if (line_start) {
            flush_line();
            if (!page.chars.empty() && page.chars.back().pos.ch != U'\n')
                push_unpositioned(page.chars, page_idx, U'\n');
            it->BoundingBox(tesseract::RIL_TEXTLINE, &line[0], &line[1], &line[2], &line[3]);
            tesseract::Orientation orientation;
            tesseract::WritingDirection direction;
            tesseract::TextlineOrder order;
            float deskew = 0.0f;
            it->Orientation(&orientation, &direction, &order, &deskew);
            line_vertical = direction == tesseract::WRITING_DIRECTION_TOP_TO_BOTTOM ||
                            (line[3] - line[1]) > 2 * (line[2] - line[0]);
        }
        const bool word_start = !line_start && it->IsAtBeginningOf(tesseract::RIL_WORD);
        std::unique_ptr<char, DeleteText> utf8(it->GetUTF8Text(tesseract::RIL_SYMBOL));
        Symbol sym;
        sym.text = utf8 ? from_utf8(utf8.get()) : std::u32string();
        if (sym.text.empty()) continue;
        if (!it->BoundingBox(tesseract::RIL_SYMBOL, &sym.box[0], &sym.box[1], &sym.box[2],
                             &sym.box[3]))
            std::copy(line, line + 4, sym.box);
        sym.word_start = word_start;
        sym.confidence = std::clamp(it->Confidence(tesseract::RIL_SYMBOL), 0.0f, 100.0f);
        symbols.push_back(std::move(sym));
    } while (it->Next(tesseract::RIL_SYMBOL));
    flush_line();
    if (!page.chars.empty() && page.chars.back().pos.ch != U'\n')
        push_unpositioned(page.chars, page_idx, U'\n');
    page.mean_confidence = positioned ? sum / static_cast<double>(positioned) : 0.0;
    vertical_share =
        positioned ? static_cast<double>(on_vertical_lines) / static_cast<double>(positioned) : 0.0;
    return page;
}

// The better of two readings of one page: a reading that found nothing loses;
// otherwise mean confidence decides.
bool better(const OcrPage& a, const OcrPage& b) {
    if (a.chars.empty() != b.chars.empty()) return !a.chars.empty();
    return a.mean_confidence > b.mean_confidence;
}

}  // namespace

std::string find_tessdata_dir() {
    std::vector<fs::path> candidates;
    if (const char* prefix = std::getenv("TESSDATA_PREFIX"); prefix && *prefix)
        candidates.emplace_back(prefix);
    for (const char* dir : {"/usr/share/tesseract-ocr/5/tessdata", "/usr/share/tesseract-ocr/4.00/tessdata",
                            "/usr/share/tessdata", "/usr/local/share/tessdata"})
        candidates.emplace_back(dir);
    std::error_code ec;
    for (const fs::path& dir : candidates)
        if (fs::is_regular_file(dir / "jpn.traineddata", ec)) return dir.string();
    return "";
}

struct OcrReader::Impl {
    std::string tessdata;
    std::unique_ptr<tesseract::TessBaseAPI> horizontal;
    std::unique_ptr<tesseract::TessBaseAPI> vertical;
    bool vertical_missing = false;

    std::unique_ptr<tesseract::TessBaseAPI> load(const char* language) {
        auto api = std::make_unique<tesseract::TessBaseAPI>();
        // Tesseract's diagnostics would go to the terminal of a CLI run.
        api->SetVariable("debug_file", "/dev/null");
        if (api->Init(tessdata.c_str(), language, tesseract::OEM_LSTM_ONLY) != 0) return nullptr;
        api->SetPageSegMode(tesseract::PSM_AUTO);
        return api;
    }
};

OcrReader::OcrReader(std::string tessdata_dir) : impl_(std::make_unique<Impl>()) {
    impl_->tessdata = std::move(tessdata_dir);
    std::error_code ec;
    if (impl_->tessdata.empty() ||
        !fs::is_regular_file(fs::path(impl_->tessdata) / "jpn.traineddata", ec))
        throw DocumentError(
            "OCR is not available: the Japanese model jpn.traineddata was not found (install the "
            "tesseract-ocr-jpn package)");
    // The language and the script model together read scanned contracts
    // better than the language model alone (at 200 dpi 87% of the findings
    // against 85%, at 300 dpi 94% against 93%) and, unlike the script model
    // alone, keep the blank after a title ("代表取締役 山田太郎"), at about 1.8
    // times the processor time; the language model alone is the fallback
    // where the script package is not installed.
    if (fs::is_regular_file(fs::path(impl_->tessdata) / "Japanese.traineddata", ec))
        impl_->horizontal = impl_->load("jpn+Japanese");
    if (!impl_->horizontal) impl_->horizontal = impl_->load("jpn");
    if (!impl_->horizontal)
        throw DocumentError("OCR is not available: the Japanese model could not be loaded from " +
                            impl_->tessdata);
}

OcrReader::~OcrReader() = default;

OcrPage OcrReader::read_page(const QImage& image, int page_idx, double dpi,
                             double page_height_pt) {
    if (image.isNull() || dpi <= 0.0) return {};
    const QImage grey = image.format() == QImage::Format_Grayscale8
                            ? image
                            : image.convertToFormat(QImage::Format_Grayscale8);
    double vertical_share = 0.0;
    auto recognise = [&](tesseract::TessBaseAPI& api) {
        api.SetImage(grey.constBits(), grey.width(), grey.height(), 1,
                     static_cast<int>(grey.bytesPerLine()));
        api.SetSourceResolution(static_cast<int>(std::lround(dpi)));
        OcrPage page;
        if (api.Recognize(nullptr) == 0)
            page = collect(api, grey, page_idx, dpi, page_height_pt, vertical_share);
        api.Clear();
        return page;
    };
    OcrPage best = recognise(*impl_->horizontal);
    // Tesseract's layout analysis finds vertical lines, but the horizontal
    // model reads their glyphs as nonsense, often with a fair confidence.
    if (best.mean_confidence >= CONFIDENT_READING && vertical_share < 0.5) return best;
    if (!impl_->vertical && !impl_->vertical_missing) {
        impl_->vertical = impl_->load("jpn_vert");
        impl_->vertical_missing = !impl_->vertical;
    }
    if (!impl_->vertical) return best;
    OcrPage vertical = recognise(*impl_->vertical);
    vertical.vertical = true;
    return better(vertical, best) ? vertical : best;
}

std::vector<int> pages_without_text(const ExtractionResult& extraction) {
    std::vector<bool> has_text(extraction.page_sizes.size(), false);
    for (const CharPos& c : extraction.chars)
        if (c.is_positioned() && c.page_idx >= 0 && static_cast<size_t>(c.page_idx) < has_text.size())
            has_text[static_cast<size_t>(c.page_idx)] = true;
    std::vector<int> pages;
    for (size_t p = 0; p < has_text.size(); ++p)
        if (!has_text[p]) pages.push_back(static_cast<int>(p));
    return pages;
}

std::vector<float> _splice_ocr_pages(ExtractionResult& extraction,
                                     const std::vector<std::pair<int, OcrPage>>& ocr_pages) {
    std::map<int, const OcrPage*> by_page;
    for (const auto& [idx, page] : ocr_pages) by_page[idx] = &page;
    ExtractionResult out;
    out.page_sizes = extraction.page_sizes;
    std::vector<float> confidence;
    auto push = [&](const CharPos& c, float conf) {
        out.full_text.push_back(c.ch);
        out.chars.push_back(c);
        confidence.push_back(conf);
    };
    size_t i = 0;
    const size_t n = extraction.chars.size();
    while (i < n) {
        const int page = extraction.chars[i].page_idx;
        size_t end = i;
        while (end < n && extraction.chars[end].page_idx == page) ++end;
        auto found = by_page.find(page);
        if (found == by_page.end()) {
            for (size_t k = i; k < end; ++k) push(extraction.chars[k], -1.0f);
        } else {
            // The recognised lines, then the page separator, as a text page.
            for (const OcrChar& oc : found->second->chars)
                push(oc.pos, oc.pos.is_positioned() ? oc.confidence : -1.0f);
            CharPos separator;
            separator.page_idx = page;
            separator.ch = U'\n';
            push(separator, -1.0f);
        }
        i = end;
    }
    extraction = std::move(out);
    return confidence;
}

namespace {

// Pages handed from the rendering thread to the recognisers: at most
// `capacity` wait, so that page pictures do not pile up.
class OcrQueue {
  public:
    explicit OcrQueue(size_t capacity) : capacity_(capacity) {}

    struct Job {
        size_t slot = 0;
        int page = 0;
        double height_pt = 0.0;
        QImage image;
    };

    // False once the queue was closed by a failure.
    bool push(Job job) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return failed_ || jobs_.size() < capacity_; });
        if (failed_) return false;
        jobs_.push_back(std::move(job));
        changed_.notify_all();
        return true;
    }
    // Nothing when the queue is finished or failed.
    std::optional<Job> pop() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return failed_ || done_ || !jobs_.empty(); });
        if (failed_ || jobs_.empty()) return std::nullopt;
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        changed_.notify_all();
        return job;
    }
    void finish() {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
        changed_.notify_all();
    }
    void fail(std::exception_ptr e) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!error_) error_ = std::move(e);
        failed_ = true;
        jobs_.clear();
        changed_.notify_all();
    }
    std::exception_ptr error() {
        std::lock_guard<std::mutex> lock(mutex_);
        return error_;
    }

  private:
    size_t capacity_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Job> jobs_;
    bool done_ = false;
    bool failed_ = false;
    std::exception_ptr error_;
};

}  // namespace

OcrRun ocr_pages(const std::string& src_path, ExtractionResult& extraction,
                 const std::vector<int>& pages, const LogFn& log, unsigned threads) {
    OcrRun run;
    if (pages.empty()) return run;
    const std::vector<std::pair<int, OcrPage>> read =
        recognise_pages(src_path, pages, log, threads);
    for (const auto& [p, page] : read) run.pages.push_back(p);
    run.confidence = _splice_ocr_pages(extraction, read);
    return run;
}

std::vector<std::pair<int, OcrPage>> recognise_pages(const std::string& src_path,
                                                     const std::vector<int>& pages,
                                                     const LogFn& log, unsigned threads) {
    std::vector<std::pair<int, OcrPage>> spliced;
    if (pages.empty()) return spliced;
    const size_t workers = std::clamp<size_t>(threads, 1, pages.size());
    // The models are checked before any page is rendered; this reader is
    // the first worker's.
    std::vector<std::unique_ptr<OcrReader>> readers;
    readers.push_back(std::make_unique<OcrReader>());
    std::vector<std::optional<OcrPage>> read(pages.size());
    OcrQueue queue(workers);
    std::vector<std::thread> pool;
    for (size_t w = 0; w < workers; ++w) {
        pool.emplace_back([&, w] {
            try {
                std::unique_ptr<OcrReader> reader =
                    w == 0 ? std::move(readers[0]) : std::make_unique<OcrReader>();
                while (std::optional<OcrQueue::Job> job = queue.pop()) {
                    OcrPage page =
                        reader->read_page(job->image, job->page, OCR_DPI, job->height_pt);
                    job->image = QImage();
                    _repair_ocr_page(page);
                    read[job->slot] = std::move(page);
                }
            } catch (...) {
                queue.fail(std::current_exception());
            }
        });
    }
    try {
        PdfDocumentHandle doc = _open_document(src_path);
        try {
            for (size_t k = 0; k < pages.size(); ++k) {
                const int p = pages[k];
                const PageSizePt size = _page_size_pt(*doc, p);
                if (size.first <= 0.0 || size.second <= 0.0) continue;
                QImage image = _render_page(*doc, p, size, OCR_DPI / PT_PER_INCH, true);
                if (!queue.push(OcrQueue::Job{k, p, size.second, std::move(image)})) break;
            }
        } catch (...) {
            _safe_close(doc);
            throw;
        }
        _safe_close(doc);
    } catch (...) {
        queue.fail(std::current_exception());
    }
    queue.finish();
    for (std::thread& t : pool) t.join();
    if (std::exception_ptr e = queue.error()) std::rethrow_exception(e);

    for (size_t k = 0; k < pages.size(); ++k) {
        if (!read[k]) continue;
        const OcrPage& page = *read[k];
        char mean[32];
        std::snprintf(mean, sizeof mean, "%.1f", page.mean_confidence);
        log_line(log, "ocr: page " + std::to_string(pages[k] + 1) + " (" + std::to_string(k + 1) +
                          "/" + std::to_string(pages.size()) +
                          "): " + std::to_string(page.chars.size()) + " characters, " +
                          (page.vertical ? "vertical" : "horizontal") + ", mean confidence " +
                          mean);
        spliced.emplace_back(pages[k], std::move(*read[k]));
    }
    return spliced;
}

namespace {

bool is_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

bool japanese_letter(char32_t c) {
    return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x9FFF) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x20000 && c <= 0x3FFFF);
}

// The full-width form a Japanese label or bracket is set in.
char32_t full_width_sign(char32_t c) {
    switch (c) {
        case U':':
            return U'：';
        case U'(':
            return U'（';
        case U')':
            return U'）';
        default:
            return 0;
    }
}

}  // namespace

void _repair_ocr_page(OcrPage& page) {
    std::vector<OcrChar> out;
    out.reserve(page.chars.size());
    for (const OcrChar& oc : page.chars) {
        OcrChar c = oc;
        // Full-width ASCII forms (letters, digits, @ . - and the like) as
        // ASCII; the ideographic space and the Japanese signs are left alone.
        if (c.pos.ch >= 0xFF01 && c.pos.ch <= 0xFF5E && full_width_sign(c.pos.ch - 0xFEE0) == 0) {
            const std::u32string folded = nfkc(std::u32string(1, c.pos.ch));
            if (folded.size() == 1) c.pos.ch = folded[0];
        }
        if (!out.empty() && japanese_letter(out.back().pos.ch))
            if (const char32_t wide = full_width_sign(c.pos.ch)) c.pos.ch = wide;
        out.push_back(c);
    }
    // Signs the recogniser takes for their look-alikes beside digits: a
    // dash read as the long-vowel mark ("03ー1234"), the yen sign as a
    // backslash ("\\650,280"), a thousands comma as a stop ("550.000円").
    auto digit_at = [&](size_t i) { return i < out.size() && is_digit(out[i].pos.ch); };
    for (size_t i = 0; i < out.size(); ++i) {
        char32_t& c = out[i].pos.ch;
        const bool after_digit = i > 0 && is_digit(out[i - 1].pos.ch);
        if ((c == U'ー' || c == U'−' || c == U'‐' || c == U'—') &&
            (after_digit || (i > 0 && out[i - 1].pos.ch == U'-')) &&
            (digit_at(i + 1) || (i + 1 < out.size() && out[i + 1].pos.ch == U'-')))
            c = U'-';
        else if (c == U'\\' && digit_at(i + 1))
            c = U'¥';
        else if (c == U'.' && after_digit && digit_at(i + 1) && digit_at(i + 2) &&
                 digit_at(i + 3) && !digit_at(i + 4) && i + 4 < out.size() &&
                 (out[i + 4].pos.ch == U'円' || out[i + 4].pos.ch == U',' ||
                  out[i + 4].pos.ch == U'.'))
            c = U',';
    }
    // Blanks between two digits, and a sign doubled by the recogniser
    // ("9760--2282", "851,.753"): the second sign's box goes to the first, so
    // that painting the finding still covers both.
    std::vector<OcrChar> kept;
    kept.reserve(out.size());
    for (size_t i = 0; i < out.size(); ++i) {
        const char32_t c = out[i].pos.ch;
        if (c == U' ' && !out[i].pos.is_positioned() && !kept.empty() &&
            is_digit(kept.back().pos.ch) && digit_at(i + 1))
            continue;
        const bool sign = c == U'-' || c == U'.' || c == U',';
        if (sign && !kept.empty() && out[i].pos.is_positioned() &&
            kept.back().pos.is_positioned()) {
            const char32_t prev = kept.back().pos.ch;
            if ((prev == U'-' && c == U'-') || (prev == U',' && c == U'.')) {
                CharPos& into = kept.back().pos;
                into.x0 = std::min(into.x0, out[i].pos.x0);
                into.y0 = std::min(into.y0, out[i].pos.y0);
                into.x1 = std::max(into.x1, out[i].pos.x1);
                into.y1 = std::max(into.y1, out[i].pos.y1);
                continue;
            }
        }
        kept.push_back(out[i]);
    }
    // An invoice number's T read as a 1: fourteen digits after its label.
    for (size_t i = 0; i + 14 <= kept.size(); ++i) {
        if (kept[i].pos.ch != U'1' || (i > 0 && is_digit(kept[i - 1].pos.ch))) continue;
        size_t n = 0;
        while (i + n < kept.size() && is_digit(kept[i + n].pos.ch)) ++n;
        if (n != 14) continue;
        std::u32string before;
        for (size_t k = i >= 8 ? i - 8 : 0; k < i; ++k) before.push_back(kept[k].pos.ch);
        if (before.find(U"登録番号") != std::u32string::npos) kept[i].pos.ch = U'T';
    }
    page.chars = std::move(kept);
}

std::vector<OcrWeakLine> weak_ocr_lines(const std::u32string& text, const TextBoxes& boxes,
                                        const std::vector<float>& confidence, double review_below) {
    std::vector<OcrWeakLine> out;
    const size_t n = std::min({text.size(), boxes.size(), confidence.size()});
    int page = -1, line_no = 0;
    size_t start = 0;
    double sum = 0.0;
    size_t read = 0;
    for (size_t i = 0; i <= n; ++i) {
        const bool end_of_line = i == n || text[i] == U'\n';
        if (!end_of_line) {
            if (confidence[i] >= 0.0f) {
                sum += confidence[i];
                ++read;
            }
            continue;
        }
        if (read > 0) {
            const int p = boxes.at(start < n ? start : i - 1).page_idx;
            if (p != page) {
                page = p;
                line_no = 0;
            }
            ++line_no;
            const double mean = sum / static_cast<double>(read);
            if (mean < review_below)
                out.push_back(OcrWeakLine{p, line_no, start, i, std::round(mean * 10.0) / 10.0});
        }
        start = i + 1;
        sum = 0.0;
        read = 0;
    }
    return out;
}

std::string weak_ocr_lines_warning(const std::vector<OcrWeakLine>& lines) {
    std::string out = "warning:ocr_low_confidence_lines (";
    for (size_t i = 0; i < lines.size();) {
        size_t j = i;
        while (j < lines.size() && lines[j].page_idx == lines[i].page_idx) ++j;
        out += (i ? "; page " : "page ") + std::to_string(lines[i].page_idx + 1) +
               (j - i > 1 ? ": lines" : ": line");
        for (size_t k = i; k < j; ++k)
            out += (k > i ? ", " : " ") + std::to_string(lines[k].line_no);
        i = j;
    }
    return out + ")";
}

namespace {

void mark_for_review(DocumentReport& report, size_t i);

bool annotate_hit(DocumentReport& report, size_t i, const std::vector<float>& confidence,
                  double review_below) {
    const Hit& hit = report.mask.hits[i];
    const size_t start = hit.start;
    const size_t end = hit.end;
    if (end > confidence.size() || start >= end) return false;
    double sum = 0.0;
    size_t n = 0;
    for (size_t k = start; k < end; ++k) {
        const float c = confidence[k];
        if (c < 0.0f) continue;
        sum += c;
        ++n;
    }
    if (n == 0) return false;
    const double mean = std::round(sum / static_cast<double>(n) * 10.0) / 10.0;
    report.extras(i).set_ocr_confidence(mean);
    if (mean >= review_below) return false;
    mark_for_review(report, i);
    return true;
}

}  // namespace

size_t _flag_hits_on_weak_lines(DocumentReport& report, const std::vector<OcrWeakLine>& lines) {
    size_t flagged = 0;
    for (size_t i = 0; i < report.mask.hits.size(); ++i) {
        const Hit& hit = report.mask.hits[i];
        if (hit.reason.rfind("keep", 0) == 0 || report.extras(i).flagged()) continue;
        const bool on_weak = std::any_of(lines.begin(), lines.end(), [&](const OcrWeakLine& l) {
            return hit.start < l.end && l.start < hit.end;
        });
        if (!on_weak) continue;
        mark_for_review(report, i);
        ++flagged;
    }
    return flagged;
}

namespace {

// Sets the hit's review flag and lists it for review (in text order, counted
// in summary.review_hits) unless it is listed already.
void mark_for_review(DocumentReport& report, size_t i) {
    const Hit& hit = report.mask.hits[i];
    const size_t start = hit.start, end = hit.end;
    HitExtras& extras = report.extras(i);
    const bool already = extras.flagged();
    extras.set_review_flag();
    if (already) return;
    std::vector<ReviewItem>& review = report.review_items();
    // An entry the engine already made for this hit gets the flag reason too;
    // otherwise a copy goes in at its place in text order.
    for (ReviewItem& entry : review) {
        if (entry.hit.start == start && entry.hit.end == end &&
            entry.hit.entity_type == hit.entity_type) {
            if (extras.has(HitExtras::Key::ocr_confidence))
                entry.extras.set_ocr_confidence(extras.ocr_confidence);
            return;
        }
    }
    size_t at = 0;
    while (at < review.size() && review[at].hit.start <= start) ++at;
    review.insert(review.begin() + static_cast<std::ptrdiff_t>(at), ReviewItem{hit, extras});
    report.mask.summary.review_hits = review.size();
}

}  // namespace

size_t _annotate_ocr_hits(DocumentReport& report, const std::vector<float>& confidence,
                          double review_below) {
    size_t flagged = 0;
    for (size_t i = 0; i < report.mask.hits.size(); ++i)
        if (annotate_hit(report, i, confidence, review_below)) ++flagged;
    return flagged;
}

OcrOptions _get_ocr_options(const json& policy) {
    OcrOptions opts;
    if (!policy.is_object() || !policy.contains("pdf") || !policy["pdf"].is_object()) return opts;
    const json& pdf = policy["pdf"];
    if (pdf.contains("ocr")) {
        const json& v = pdf["ocr"];
        if (v.is_boolean())
            opts.enabled = v.get<bool>();
        else if (v.is_number())
            opts.enabled = v.get<double>() != 0.0;
        else if (v.is_string()) {
            std::string s = v.get<std::string>();
            for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            opts.enabled = !(s == "false" || s == "no" || s == "off" || s == "0");
        }
    }
    if (pdf.contains("ocr_review_confidence") && pdf["ocr_review_confidence"].is_number())
        opts.review_below = pdf["ocr_review_confidence"].get<double>();
    return opts;
}

namespace {

constexpr const char* OCR_LABEL_VALUE_RULE = "ocr_label_value";
constexpr const char* OCR_LABEL_VALUE_DESCRIPTION =
    "OCR 読取行のラベル (メール/URL/電話/番号等) + コロン後の値のうち検出されなかった残り (誤読対策)";

bool is_line_blank(char32_t c) { return c == U' ' || c == U'\t' || c == U'\u3000' || c == U'\r'; }

// A letter or digit of any script: what a leaked value is made of.
bool has_letter_or_digit(std::u32string_view s) {
    for (char32_t c : s) {
        if (c < 0x80 ? std::isalnum(static_cast<int>(c)) != 0 : (c >= 0x3040 && c != 0x3000 &&
                                                                 !(c >= 0x3001 && c <= 0x303F) &&
                                                                 !(c >= 0xFF01 && c <= 0xFF0F)))
            return true;
    }
    return false;
}

}  // namespace

size_t _add_ocr_label_value_hits(DocumentReport& report, std::u32string& masked_text,
                                 std::u32string_view text, const std::vector<float>& confidence,
                                 const EngineSettings& settings) {
    std::vector<Hit>& hits = report.mask.hits;
    // The spans (start, end, type) no hit covers, in text order.
    struct Gap {
        size_t start, end;
        const char* entity_type;
    };
    std::vector<Gap> gaps;
    for (size_t ls = 0; ls < text.size();) {
        size_t le = text.find(U'\n', ls);
        if (le == std::u32string_view::npos) le = text.size();
        size_t p = ls;
        while (p < le && is_line_blank(text[p])) ++p;
        size_t value_from = 0;
        const FieldLabel* field = p < le && p < confidence.size() && confidence[p] >= 0.0f
                                      ? field_label_at(text.substr(p, le - p), value_from)
                                      : nullptr;
        if (field) {
            size_t v = p + value_from;
            while (v < le && is_line_blank(text[v])) ++v;
            size_t e = le;
            while (e > v && is_line_blank(text[e - 1])) --e;
            // The hits over [v, e): the first one starting at or after e, and
            // back from there while they reach into the value.
            auto it = std::lower_bound(hits.begin(), hits.end(), e,
                                       [](const Hit& h, size_t pos) { return h.start < pos; });
            std::vector<std::pair<size_t, size_t>> covered;
            while (it != hits.begin()) {
                --it;
                if (it->end <= v) break;
                covered.emplace_back(std::max(it->start, v), std::min(it->end, e));
            }
            std::sort(covered.begin(), covered.end());
            size_t at = v;
            auto take = [&](size_t from, size_t to) {
                while (from < to && is_line_blank(text[from])) ++from;
                while (to > from && is_line_blank(text[to - 1])) --to;
                if (from < to && has_letter_or_digit(text.substr(from, to - from)))
                    gaps.push_back({from, to, field->entity_type});
            };
            for (const auto& [s, t] : covered) {
                if (s > at) take(at, s);
                at = std::max(at, t);
            }
            if (at < e) take(at, e);
        }
        ls = le + 1;
    }
    if (gaps.empty()) return 0;

    // Stable labels numbered after the ones the engine gave each type.
    StableIdState ids = StableIdState::create();
    {
        std::map<std::string, std::vector<std::string>> seen;
        for (const Hit& h : hits)
            if (h.reason.rfind("mask:", 0) == 0) seen[h.entity_type.str()].push_back(h.replacement);
        for (auto& [type, labels] : seen) {
            std::sort(labels.begin(), labels.end());
            ids.counters[type] =
                static_cast<int>(std::unique(labels.begin(), labels.end()) - labels.begin());
        }
    }
    const bool black = settings.black();
    for (const Gap& g : gaps) {
        const std::u32string_view span = text.substr(g.start, g.end - g.start);
        const std::u32string replacement =
            black ? std::u32string(static_cast<size_t>(std::max<long long>(
                                       settings.black_min_len, static_cast<long long>(span.size()))),
                                   BLACK_CHAR)
                  : ids.get_label(g.entity_type, span, settings.label_format);
        auto pos = std::lower_bound(hits.begin(), hits.end(), g.start,
                                    [](const Hit& h, size_t s) { return h.start < s; });
        // Where the span stands in the masked text: every hit before it has
        // been replaced by its replacement there.
        long long shift = 0;
        for (auto h = hits.begin(); h != pos; ++h)
            shift += static_cast<long long>(from_utf8(h->replacement).size()) -
                     static_cast<long long>(h->end - h->start);
        const size_t masked_at = static_cast<size_t>(static_cast<long long>(g.start) + shift);
        if (masked_at + span.size() > masked_text.size() ||
            masked_text.compare(masked_at, span.size(), span) != 0)
            throw DocumentError("the masked text does not hold a recognised value where expected");
        masked_text.replace(masked_at, span.size(), replacement);

        Hit hit;
        hit.entity_type = g.entity_type;
        hit.start = g.start;
        hit.end = g.end;
        hit.score = 0.85;
        hit.original = to_utf8(span);
        hit.replacement = to_utf8(replacement);
        hit.reason = black ? "mask:black" : "mask:stable_id";
        hit.rule_id = OCR_LABEL_VALUE_RULE;
        hit.description = OCR_LABEL_VALUE_DESCRIPTION;
        const size_t index = static_cast<size_t>(pos - hits.begin());
        hits.insert(pos, std::move(hit));
        if (!report.hit_extras.empty())
            report.hit_extras.insert(report.hit_extras.begin() + static_cast<std::ptrdiff_t>(index),
                                     HitExtras());

        HitSummary& summary = report.mask.summary;
        ++summary.total_hits;
        auto counted = std::find_if(summary.by_entity.begin(), summary.by_entity.end(),
                                    [&](const auto& e) { return e.first == g.entity_type; });
        if (counted != summary.by_entity.end()) ++counted->second;
        else summary.by_entity.emplace_back(g.entity_type, 1);
    }
    return gaps.size();
}

}  // namespace mireval
