#include "pdf_pipeline.h"

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <csignal>
#include <fcntl.h>
#include <sched.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "deflated.h"
#include "errors.h"
#include "mask_report_json.h"
#include "image_pdf.h"
#include "json_values.h"
#include "layout.h"
#include "ocr.h"
#include "page_coverage.h"
#include "page_progress.h"
#include "paint_check.h"
#include "second_reading.h"
#include "text/utf.h"

namespace mireval {

namespace fs = std::filesystem;

namespace {

std::string trimmed(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

// Digits with single underscores between them, an optional sign in front.
std::optional<long long> parse_whole_number(const std::string& text) {
    std::string s = trimmed(text), digits;
    size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    bool last_digit = false;
    for (; i < s.size(); ++i) {
        const char c = s[i];
        if (c >= '0' && c <= '9') {
            digits.push_back(c);
            last_digit = true;
        } else if (c == '_' && last_digit) {
            last_digit = false;
        } else {
            return std::nullopt;
        }
    }
    if (digits.empty() || !last_digit || digits.size() > 18) return std::nullopt;
    const long long value = std::stoll(digits);
    return negative ? -value : value;
}

int option_dpi(const json& v) {
    if (!truthy(v)) return DEFAULT_DPI;
    std::optional<long long> n;
    if (v.is_boolean())
        n = 1;
    else if (v.is_number_integer())
        n = v.get<long long>();
    else if (v.is_number_unsigned())
        n = static_cast<long long>(
            std::min<unsigned long long>(v.get<unsigned long long>(), LLONG_MAX));
    else if (v.is_number_float() && std::isfinite(v.get<double>()) &&
             std::fabs(v.get<double>()) < 9e18)
        n = static_cast<long long>(std::trunc(v.get<double>()));
    else if (v.is_string())
        n = parse_whole_number(v.get<std::string>());
    if (!n || *n > INT_MAX || *n < INT_MIN)
        throw PolicyError("pdf.dpi is not a whole number: " + v.dump());
    return static_cast<int>(*n);
}

double option_pad(const json& v) {
    if (!truthy(v)) return 1.0;
    std::optional<double> d;
    if (v.is_boolean())
        d = 1.0;
    else if (v.is_number())
        d = v.get<double>();
    else if (v.is_string()) {
        std::string s = trimmed(v.get<std::string>());
        s.erase(std::remove(s.begin(), s.end(), '_'), s.end());
        if (!s.empty()) {
            errno = 0;
            char* end = nullptr;
            const double parsed = std::strtod(s.c_str(), &end);
            if (end && *end == '\0' && errno == 0) d = parsed;
        }
    }
    if (!d || !std::isfinite(*d)) throw PolicyError("pdf.rect_pad_px is not a number: " + v.dump());
    return *d;
}

std::string option_text(const json& v, const std::string& fallback) {
    if (!truthy(v)) return fallback;
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return "True";
    return v.dump();
}

long long whole_of(const json& hit, const char* key) {
    if (!hit.is_object() || !hit.contains(key)) return 0;
    const json& v = hit[key];
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number_unsigned()) return static_cast<long long>(v.get<unsigned long long>());
    if (v.is_number_float() && std::isfinite(v.get<double>()))
        return static_cast<long long>(std::trunc(v.get<double>()));
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_string()) {
        if (auto n = parse_whole_number(v.get<std::string>())) return *n;
    }
    if (v.is_null()) return 0;
    throw Error("hit offset is not a whole number: " + v.dump());
}

// The source path as a quoted string literal, the way the message has always
// shown it.
std::string quoted_literal(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\'')
            out += "\\'";
        else
            out.push_back(c);
    }
    return out + "'";
}

fs::path temporary_output_path(const fs::path& dst) {
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) about
    // "." + a moved string once this is inlined.
    std::string name = ".";
    name += dst.filename().string();
    name += ".part";
    return dst.parent_path() / name;
}

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

bool same_file(const std::string& a, const std::string& b) {
    std::error_code ec;
    if (fs::exists(a, ec) && fs::exists(b, ec)) return fs::equivalent(a, b, ec);
    return fs::weakly_canonical(a, ec) == fs::weakly_canonical(b, ec);
}

// One rendered page on its way to the writer: the rasteriser's bitmap and
// the rectangles to paint once it is flattened.
struct PendingPage {
    int index = 0;
    QImage bitmap;
    std::vector<ImageRect> rects;
    std::vector<GlyphPixels> glyphs;  // to find black once painted
};

// Documents from this many pages on are rendered by two processes.
constexpr int MIN_PAGES_FOR_SECOND_RENDERER = 4;

// Whether this process may run on more than one CPU. A process held to one
// (taskset, a container's cpuset, a batch job's share) gains nothing from a
// second renderer: the two would take turns on the one core, and the second
// would read the document again and send its pages through a pipe.
bool may_use_two_cpus() {
#ifdef __linux__
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set) > 1;
#endif
    return std::thread::hardware_concurrency() != 1;
}

// What the second renderer sends for each of its pages, followed by `size`
// bytes of JPEG; a record with index -1 carries a failure message instead.
struct HelperRecord {
    int32_t index = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t lacks_text = 0;  // the page's text layer does not cover its ink
    int32_t unpainted = 0;   // glyphs of masked findings left visible (paint_check.h)
    int32_t reserved = 0;
    uint64_t size = 0;
};

// Whether a page as rendered shows more than its text layer covers
// (page_coverage.h); both renderers ask it of each of their pages.
using LacksTextFn = std::function<bool(const RenderedPage&)>;

bool write_all(int fd, const void* data, size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool read_all(int fd, void* data, size_t size) {
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::read(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The child's whole life: its own document handle (PDFium keeps one state
// per process, so the two renderers share nothing), every second page from
// page 1, each flattened, painted and encoded exactly as the parent's writer
// would, sent in page order through the pipe.
[[noreturn]] void run_second_renderer(int fd, const std::string& src_path, const PdfOptions& opts,
                                      const std::map<int, std::vector<ImageRect>>& rects_by_page,
                                      const GlyphPixelsByPage& glyphs_by_page,
                                      const LacksTextFn& lacks_text) {
    int rc = 0;
    try {
        PageIterator pages = iter_render_pages(src_path, opts.dpi, opts.grayscale, false);
        pages.stride(1, 2);
        PageEncoder encoder(opts.grayscale ? "L" : "RGB");
        QImage gray_buffer;
        while (std::optional<RenderedPage> page = pages.next()) {
            const bool lacking = lacks_text(*page);
            QImage& image = _flatten_page_in_place(page->image, opts.grayscale, gray_buffer);
            auto it = rects_by_page.find(page->index);
            if (it != rects_by_page.end()) _paint_rects(image, it->second);
            auto glyphs = glyphs_by_page.find(page->index);
            const size_t unpainted =
                glyphs == glyphs_by_page.end() ? 0 : count_unpainted_glyphs(image, glyphs->second);
            const std::string_view jpeg = encoder.encode(image);
            const HelperRecord head{page->index,
                                    image.width(),
                                    image.height(),
                                    lacking ? 1 : 0,
                                    static_cast<int32_t>(std::min<size_t>(unpainted, INT32_MAX)),
                                    0,
                                    jpeg.size()};
            if (!write_all(fd, &head, sizeof head) || !write_all(fd, jpeg.data(), jpeg.size())) {
                rc = 1;
                break;
            }
        }
    } catch (const std::exception& e) {
        const std::string message = e.what();
        const HelperRecord head{-1, 0, 0, 0, 0, 0, message.size()};
        if (write_all(fd, &head, sizeof head)) write_all(fd, message.data(), message.size());
        rc = 1;
    } catch (...) {
        rc = 1;
    }
    // No destructors, no atexit handlers, no stdio flush: they belong to
    // the parent.
    ::_exit(rc);
}

// What the second renderer needs to know of one of its pages, sent to it
// once the rectangles are known: what to paint, which glyphs to find black,
// and whether to check the page's text coverage (and against what).
struct PageOrder {
    int32_t page = 0;
    int32_t check_coverage = 0;
    std::vector<ImageRect> rects;
    std::vector<GlyphPixels> glyphs;
    uint64_t footprint_glyphs = 0;
    std::vector<std::array<int, 4>> footprint_cells;
};

template <class T>
bool write_vector(int fd, const std::vector<T>& v) {
    const uint64_t n = v.size();
    return write_all(fd, &n, sizeof n) && (n == 0 || write_all(fd, v.data(), n * sizeof(T)));
}

template <class T>
bool read_vector(int fd, std::vector<T>& v) {
    uint64_t n = 0;
    if (!read_all(fd, &n, sizeof n) || n > (1ull << 28)) return false;
    v.resize(static_cast<size_t>(n));
    return n == 0 || read_all(fd, v.data(), static_cast<size_t>(n) * sizeof(T));
}

bool write_order(int fd, const PageOrder& o) {
    return write_all(fd, &o.page, sizeof o.page) &&
           write_all(fd, &o.check_coverage, sizeof o.check_coverage) && write_vector(fd, o.rects) &&
           write_vector(fd, o.glyphs) &&
           write_all(fd, &o.footprint_glyphs, sizeof o.footprint_glyphs) &&
           write_vector(fd, o.footprint_cells);
}

bool read_order(int fd, PageOrder& o) {
    return read_all(fd, &o.page, sizeof o.page) &&
           read_all(fd, &o.check_coverage, sizeof o.check_coverage) && read_vector(fd, o.rects) &&
           read_vector(fd, o.glyphs) &&
           read_all(fd, &o.footprint_glyphs, sizeof o.footprint_glyphs) &&
           read_vector(fd, o.footprint_cells);
}

// The child of an early start: waits for its pages' orders (a count, then
// the orders; a count of -1 means stop), then renders as run_second_renderer.
[[noreturn]] void run_waiting_renderer(int orders_fd, int out_fd, const std::string& src_path,
                                       const PdfOptions& opts) {
    int32_t count = 0;
    if (!read_all(orders_fd, &count, sizeof count) || count < 0) ::_exit(0);
    std::map<int, std::vector<ImageRect>> rects_by_page;
    GlyphPixelsByPage glyphs_by_page;
    std::map<int, TextFootprint> coverage;
    for (int32_t k = 0; k < count; ++k) {
        PageOrder o;
        if (!read_order(orders_fd, o)) ::_exit(1);
        if (!o.rects.empty()) rects_by_page[o.page] = std::move(o.rects);
        if (!o.glyphs.empty()) glyphs_by_page[o.page] = std::move(o.glyphs);
        if (o.check_coverage)
            coverage[o.page] = TextFootprint{static_cast<size_t>(o.footprint_glyphs),
                                             std::move(o.footprint_cells)};
    }
    ::close(orders_fd);
    const LacksTextFn lacks_text = [&coverage](const RenderedPage& page) {
        const auto it = coverage.find(page.index);
        return it != coverage.end() && measure_text_coverage(page.image, it->second).lacks_text();
    };
    run_second_renderer(out_fd, src_path, opts, rects_by_page, glyphs_by_page, lacks_text);
}

// A forked process rendering the odd pages (from 0) while this one renders
// the even ones: Qt PDF serialises every PDFium call behind one lock, so
// threads cannot render two pages at once, but two processes can. Releasing
// the object stops and reaps the child.
class SecondRenderer {
  public:
    // Started before the document is read, while this process is small: a
    // forked process counts every page of memory it shares with this one, so
    // forked once the analysis has grown the heap it would count the
    // analysis twice. It waits for send_orders().
    static std::unique_ptr<SecondRenderer> start_waiting(const std::string& src_path,
                                                         const PdfOptions& opts) {
        int out[2], orders[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return nullptr;
        if (::pipe2(orders, O_CLOEXEC) != 0) {
            ::close(out[0]);
            ::close(out[1]);
            return nullptr;
        }
#ifdef F_SETPIPE_SZ
        ::fcntl(out[1], F_SETPIPE_SZ, 1 << 20);
#endif
        pid_t pid;
        {
            const auto lock = _lock_rasteriser();
            pid = ::fork();
        }
        if (pid == 0) {
            ::close(out[0]);
            ::close(orders[1]);
            run_waiting_renderer(orders[0], out[1], src_path, opts);
        }
        ::close(out[1]);
        ::close(orders[0]);
        if (pid < 0) {
            ::close(out[0]);
            ::close(orders[1]);
            return nullptr;
        }
        auto r = std::unique_ptr<SecondRenderer>(new SecondRenderer(pid, out[0]));
        r->orders_fd_ = orders[1];
        return r;
    }

    // The orders of the child's pages; false when the child cannot take
    // them (it is then stopped, and this process renders alone).
    bool send_orders(const std::vector<PageOrder>& orders) {
        const int32_t count = static_cast<int32_t>(orders.size());
        bool ok = write_all(orders_fd_, &count, sizeof count);
        for (size_t k = 0; ok && k < orders.size(); ++k) ok = write_order(orders_fd_, orders[k]);
        ::close(orders_fd_);
        orders_fd_ = -1;
        if (!ok) stop();
        return ok;
    }

    ~SecondRenderer() {
        if (orders_fd_ >= 0) ::close(orders_fd_);
        stop();
        reap();
        ::close(fd_);
    }
    SecondRenderer(const SecondRenderer&) = delete;
    SecondRenderer& operator=(const SecondRenderer&) = delete;

    // Adds page `index` as the child sends it and tells whether the page
    // lacks text; `unpainted` gets the glyphs the child found left visible.
    // Throws DocumentError with the child's message when its rendering
    // failed.
    bool add_page_to(ImagePdfWriter& writer, int index, size_t& unpainted) {
        HelperRecord head;
        if (!read_all(fd_, &head, sizeof head))
            throw DocumentError("pdf render: the second renderer stopped before page " +
                                std::to_string(index + 1));
        if (head.size > (1ull << 31))
            throw DocumentError("pdf render: the second renderer sent a damaged page");
        buffer_.resize(static_cast<size_t>(head.size));
        if (!read_all(fd_, buffer_.data(), buffer_.size()))
            throw DocumentError("pdf render: the second renderer stopped before page " +
                                std::to_string(index + 1));
        if (head.index < 0) throw DocumentError(buffer_);
        if (head.index != index)
            throw DocumentError("pdf render: the second renderer sent page " +
                                std::to_string(head.index + 1) + " instead of page " +
                                std::to_string(index + 1));
        writer.add_encoded_page(head.width, head.height, buffer_);
        unpainted = static_cast<size_t>(std::max(head.unpainted, 0));
        return head.lacks_text != 0;
    }

    // Waits for the child after its last page; throws when it failed.
    void finish() {
        const int status = reap();
        if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0))
            throw DocumentError("pdf render: the second renderer failed");
    }

    void stop() {
        if (pid_ > 0) ::kill(pid_, SIGKILL);
    }

  private:
    SecondRenderer(pid_t pid, int fd) : pid_(pid), fd_(fd) {}

    int reap() {
        if (pid_ <= 0) return status_;
        while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return status_;
    }

    pid_t pid_;
    int fd_;
    int orders_fd_ = -1;
    int status_ = 0;
    std::string buffer_;
};

// Flattens, paints, encodes and writes pages on a second thread while the
// caller renders the next one. Pages reach the writer one by one in the order
// they were handed in and each goes through the same steps a single thread
// would take, so the file is byte for byte the same; at most `capacity` pages
// wait in between, so memory stays flat.
class PageSink {
  public:
    // With `second`, the odd pages (from 0) come from that renderer and only
    // the even ones through push().
    PageSink(const std::string& path, const ImagePdfOptions& options, bool grayscale,
             std::unique_ptr<SecondRenderer> second = nullptr, int page_count = 0,
             size_t capacity = 2)
        : writer_(path, options),
          grayscale_(grayscale),
          capacity_(capacity),
          second_(std::move(second)),
          page_count_(page_count),
          worker_([this] { run(); }) {}

    // An unfinished sink stops its worker and leaves the file incomplete.
    ~PageSink() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closing_ = true;
            queue_.clear();
        }
        changed_.notify_all();
        // A worker waiting for the child's next page sees the pipe close.
        if (second_) second_->stop();
        if (worker_.joinable()) worker_.join();
    }

    PageSink(const PageSink&) = delete;
    PageSink& operator=(const PageSink&) = delete;

    // Blocks while the queue is full; rethrows a failure of the writer.
    void push(PendingPage page) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return error_ || queue_.size() < capacity_; });
        if (error_) std::rethrow_exception(error_);
        queue_.push_back(std::move(page));
        lock.unlock();
        changed_.notify_all();
    }

    void finish() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closing_ = true;
        }
        changed_.notify_all();
        worker_.join();
        if (error_) std::rethrow_exception(error_);
        if (second_) second_->finish();
        writer_.finish();
    }

    // The pages (from 0) of the second renderer that lack text; complete
    // once finish() has returned.
    const std::vector<int>& second_pages_without_text() const {
        return second_pages_without_text_;
    }

    // (page from 0, glyphs of masked findings left visible) of every page
    // the paint check failed on, in page order; complete once finish() has
    // returned.
    const std::vector<std::pair<int, size_t>>& unpainted() const { return unpainted_; }

  private:
    void run() {
        for (int n = 0;; ++n) {
            if (second_ && n % 2 == 1) {
                if (n >= page_count_) return;
                try {
                    size_t unpainted = 0;
                    if (second_->add_page_to(writer_, n, unpainted))
                        second_pages_without_text_.push_back(n);
                    if (unpainted > 0) unpainted_.emplace_back(n, unpainted);
                } catch (...) {
                    fail(std::current_exception());
                    return;
                }
                continue;
            }
            PendingPage page;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [this] { return closing_ || !queue_.empty(); });
                if (queue_.empty()) return;
                page = std::move(queue_.front());
                queue_.pop_front();
            }
            changed_.notify_all();
            try {
                // Colour pages are flattened inside the rasteriser's bitmap
                // and grayscale ones into one buffer kept for the whole run,
                // so no page allocates a second picture.
                QImage& image = _flatten_page_in_place(page.bitmap, grayscale_, gray_page_);
                if (grayscale_) page.bitmap = QImage();
                _paint_rects(image, page.rects);
                if (const size_t n = count_unpainted_glyphs(image, page.glyphs))
                    unpainted_.emplace_back(page.index, n);
                writer_.add_page(image);
            } catch (...) {
                fail(std::current_exception());
                return;
            }
        }
    }

    void fail(std::exception_ptr error) {
        std::lock_guard<std::mutex> lock(mutex_);
        error_ = std::move(error);
        queue_.clear();
        changed_.notify_all();
    }

    ImagePdfWriter writer_;
    bool grayscale_;
    QImage gray_page_;
    size_t capacity_;
    std::unique_ptr<SecondRenderer> second_;
    int page_count_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<PendingPage> queue_;
    bool closing_ = false;
    std::exception_ptr error_;
    std::vector<int> second_pages_without_text_;  // written by the worker only
    std::vector<std::pair<int, size_t>> unpainted_;  // written by the worker only
    std::thread worker_;  // last: starts once everything above exists
};

// A document read for the engine, page by page: the layout's reading with
// OCR in place of the pages without text, and poppler's stored-order
// reading, each as its text and its boxes (20 bytes a character).
struct ReadDocument {
    std::u32string text;
    TextBoxes boxes;
    std::vector<std::pair<double, double>> page_sizes;
    OcrRun ocr;
    bool has_text = false;  // a positioned character anywhere
    std::u32string stored_text;
    std::optional<DeflatedTextBoxes> stored_boxes;  // held deflated from the first pass on
};

// The glyphs of one page held between the two passes of read_document,
// deflated (a page's glyph records take 40 bytes a character).
struct HeldPage {
    PageGlyphs page;  // without its glyphs
    size_t glyph_count = 0;
    std::vector<uint8_t> glyphs;
};

// Reads `src_path` in two passes so that no form of a long document's text
// is held whole but the compact ones: the first pass reads every page with
// poppler, keeps its stored-order reading and its glyphs (deflated) and
// measures the document's extent; then the pages without text are
// recognised; the second pass lays each page out in turn.
ReadDocument read_document(const std::string& src_path, bool ocr_enabled, const LogFn& log,
                           unsigned ocr_threads) {
    ReadDocument out;
    DocumentLayout layout;
    std::vector<HeldPage> held;
    std::vector<int> without_text;
    TextBoxes stored_boxes;
    for_each_page_glyphs(src_path, [&](PageGlyphs&& page, const ExtractionResult& stored_page) {
        out.stored_text += stored_page.full_text;
        stored_boxes.append(stored_page.chars);
        layout.add_extent(page);
        if (page.glyphs.empty()) without_text.push_back(page.page_idx);
        HeldPage h;
        h.glyph_count = page.glyphs.size();
        if (!page.glyphs.empty())
            h.glyphs = deflate_bytes(page.glyphs.data(), page.glyphs.size() * sizeof(CharPos));
        std::vector<CharPos>().swap(page.glyphs);
        h.page = std::move(page);
        held.push_back(std::move(h));
    });
    out.stored_boxes.emplace(std::move(stored_boxes));
    release_free_heap_pages();
    std::vector<std::pair<int, OcrPage>> recognised;
    if (ocr_enabled) recognised = recognise_pages(src_path, without_text, log, ocr_threads);
    // Room for the glyphs and about one inserted blank or line break in
    // eight, so that the arrays do not double past what they hold.
    size_t glyphs = 0;
    for (const HeldPage& h : held) glyphs += h.glyph_count;
    const size_t expected = glyphs + glyphs / 8 + 2 * held.size();
    out.text.reserve(expected);
    out.boxes.reserve(expected);
    size_t next_ocr = 0;
    bool with_confidence = false;
    for (HeldPage& h : held) {
        PageGlyphs& page = h.page;
        LayoutResult one;
        std::vector<float> confidence;
        if (next_ocr < recognised.size() && recognised[next_ocr].first == page.page_idx) {
            // The recognised lines, then the page separator, as a text page.
            one.text.page_sizes.emplace_back(page.width, page.height);
            for (const OcrChar& oc : recognised[next_ocr].second.chars) {
                one.text.full_text.push_back(oc.pos.ch);
                one.text.chars.push_back(oc.pos);
                confidence.push_back(oc.pos.is_positioned() ? oc.confidence : -1.0f);
            }
            CharPos separator;
            separator.page_idx = page.page_idx;
            separator.ch = U'\n';
            one.text.full_text.push_back(separator.ch);
            one.text.chars.push_back(separator);
            confidence.push_back(-1.0f);
            out.ocr.pages.push_back(page.page_idx);
            recognised[next_ocr].second = OcrPage();
            ++next_ocr;
        } else {
            page.glyphs.resize(h.glyph_count);
            if (h.glyph_count > 0)
                inflate_bytes(h.glyphs, page.glyphs.data(), h.glyph_count * sizeof(CharPos));
            std::vector<uint8_t>().swap(h.glyphs);
            layout.layout_page(page, one);
            std::vector<CharPos>().swap(page.glyphs);
        }
        // Confidences are kept from the first recognised page on, -1 for
        // the text-layer characters.
        if (!confidence.empty() && !with_confidence) {
            out.ocr.confidence.assign(out.text.size(), -1.0f);
            with_confidence = true;
        }
        if (with_confidence) {
            if (confidence.empty()) confidence.assign(one.text.full_text.size(), -1.0f);
            out.ocr.confidence.insert(out.ocr.confidence.end(), confidence.begin(),
                                      confidence.end());
        }
        out.has_text =
            out.has_text || std::any_of(one.text.chars.begin(), one.text.chars.end(),
                                        [](const CharPos& c) { return c.is_positioned(); });
        out.text += one.text.full_text;
        out.boxes.append(one.text.chars);
        out.page_sizes.insert(out.page_sizes.end(), one.text.page_sizes.begin(),
                              one.text.page_sizes.end());
    }
    return out;
}

// Pages recognised at once: the run's share of the cores, and no more than
// MAX_OCR_THREADS: each recogniser holds its own models and page picture
// within the worker's address-space budget.
constexpr unsigned MAX_OCR_THREADS = 4;

unsigned ocr_threads_of(const PdfRunOptions& run) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    return std::min(run.ocr_threads ? run.ocr_threads : cores, MAX_OCR_THREADS);
}

// The engine's hits on the stored-order text. The reviewer's forced masks
// and keep spans are offsets into the layout's text, so they are left out of
// this run (and put back after it, also on failure); the once-allow-list is
// made of terms and applies as it is.
std::vector<Hit> second_reading_hits(MaskingEngine& engine, const std::u32string& text,
                                     const std::string& doc_id) {
    struct Restore {
        MaskingEngine& engine;
        RuntimeOverrides saved;
        ~Restore() { engine.runtime = std::move(saved); }
    } restore{engine, engine.runtime};
    engine.runtime.forced_masks = json::array();
    engine.runtime.keep_spans = json::array();
    return std::move(engine.mask_text_with_report(text, doc_id).report.hits);
}

}  // namespace

PdfOptions _get_pdf_options(const MaskingEngine& engine) {
    PdfOptions opts;
    const json& policy = engine.policy;
    if (!policy.is_object() || !policy.contains("pdf")) return opts;
    const json& pdf = policy["pdf"];
    if (!pdf.is_object() || pdf.empty()) return opts;
    auto get = [&pdf](const char* key) { return pdf.contains(key) ? pdf[key] : json(); };
    opts.dpi = option_dpi(get("dpi"));
    opts.image_format = option_text(get("image_format"), "JPEG");
    opts.grayscale = truthy(get("grayscale_default"));
    opts.rect_pad_px = option_pad(get("rect_pad_px"));
    return opts;
}

namespace {

// The pixel rectangles of the characters [start, end), read by
// to_pdf_rects(start, end).
template <class ToPdfRects>
std::vector<ImageRect> image_rects_for_span(
    long long start, long long end, ToPdfRects&& to_pdf_rects,
    const std::vector<std::pair<double, double>>& page_sizes, int dpi, double pad_px) {
    std::vector<ImageRect> out;
    if (start >= end) return out;
    for (const auto& [page, box] : to_pdf_rects(start, end)) {
        if (page < 0 || static_cast<size_t>(page) >= page_sizes.size()) continue;
        const BBox px = pad_rect(
            pdf_bbox_to_image_bbox(box, page_sizes[static_cast<size_t>(page)].second, dpi), pad_px);
        out.push_back(ImageRect{page, px[0], px[1], px[2], px[3]});
    }
    return out;
}

}  // namespace

std::vector<ImageRect> _build_image_rects_for_hit(
    const json& hit, const std::vector<CharPos>& chars,
    const std::vector<std::pair<double, double>>& page_sizes, int dpi, double pad_px) {
    return image_rects_for_span(
        whole_of(hit, "start"), whole_of(hit, "end"),
        [&chars](long long s, long long e) { return chars_to_pdf_rects(chars, s, e); }, page_sizes,
        dpi, pad_px);
}

std::vector<ImageRect> _build_image_rects_for_span(
    size_t start, size_t end, const TextBoxes& boxes,
    const std::vector<std::pair<double, double>>& page_sizes, int dpi, double pad_px) {
    return image_rects_for_span(
        static_cast<long long>(start), static_cast<long long>(end),
        [&boxes](long long s, long long e) { return chars_to_pdf_rects(boxes, s, e); }, page_sizes,
        dpi, pad_px);
}

void _paint_rects(QImage& image, const std::vector<ImageRect>& rects) {
    if (image.isNull()) return;
    const int bytes_per_pixel = image.format() == QImage::Format_Grayscale8 ? 1
                                : image.format() == QImage::Format_RGB888   ? 3
                                : image.format() == QImage::Format_RGB32    ? 4
                                                                            : 0;
    if (bytes_per_pixel == 0) image = image.convertToFormat(QImage::Format_RGB888);
    const int bpp = bytes_per_pixel == 0 ? 3 : bytes_per_pixel;
    for (const ImageRect& r : rects) {
        auto [x0, y0, x1, y1] = r.as_int_tuple();
        x0 = std::max(x0, 0);
        y0 = std::max(y0, 0);
        x1 = std::min(x1, image.width() - 1);
        y1 = std::min(y1, image.height() - 1);
        if (x0 > x1 || y0 > y1) continue;
        if (bpp == 4) {
            // Opaque black: RGB32 keeps its alpha byte at 0xff.
            for (int y = y0; y <= y1; ++y) {
                auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
                std::fill(row + x0, row + x1 + 1, qRgb(0, 0, 0));
            }
            continue;
        }
        const size_t span = static_cast<size_t>(x1 - x0 + 1) * static_cast<size_t>(bpp);
        for (int y = y0; y <= y1; ++y)
            std::memset(image.scanLine(y) + static_cast<size_t>(x0) * bpp, 0, span);
    }
}

void _safe_close_image(QImage& image) noexcept {
    try {
        image = QImage();
    } catch (...) {
    }
}

int _check_supported_pdf(const std::string& src_path) {
    std::error_code ec;
    if (!fs::is_regular_file(src_path, ec))
        throw DocumentError("cannot open PDF (file not found or not a file): " + src_path);
    QPDF pdf;
    bool xfa = false;
    int pages = 0;
    try {
        pdf.setSuppressWarnings(true);
        pdf.setAttemptRecovery(true);
        pdf.processFile(src_path.c_str());
        QPDFObjectHandle root = pdf.getRoot();
        QPDFObjectHandle acroform = root.getKey("/AcroForm");
        QPDFObjectHandle needs_rendering = root.getKey("/NeedsRendering");
        xfa = (acroform.isDictionary() && acroform.hasKey("/XFA") &&
               !acroform.getKey("/XFA").isNull()) ||
              (needs_rendering.isBool() && needs_rendering.getBoolValue());
        // A page tree qpdf cannot walk counts none; the renderer has its own say.
        try {
            pages = static_cast<int>(pdf.getAllPages().size());
        } catch (const std::exception&) {
        }
    } catch (const QPDFExc& e) {
        if (e.getErrorCode() == qpdf_e_password)
            throw DocumentError("PDF is encrypted and needs a password to open: " + src_path);
        throw DocumentError("invalid pdf (corrupt or not a PDF file): " + src_path + " (" +
                            e.getMessageDetail() + ")");
    } catch (const std::exception& e) {
        throw DocumentError("invalid pdf (corrupt or not a PDF file): " + src_path + " (" +
                            e.what() + ")");
    }
    // What an XFA form shows is computed by a viewer at open time, not laid
    // out in the page content, so its characters cannot be located to mask.
    if (xfa)
        throw DocumentError("unsupported PDF: it holds an XFA form, which cannot be masked: " +
                            src_path);
    return pages;
}

PipelineResult process_pdf_file(const std::string& src_path, const std::string& dst_path,
                                MaskingEngine& engine, const LogFn& log,
                                const PdfRunOptions& run) {
    return process_pdf_file(
        src_path, dst_path, engine,
        [](const std::string& path, const std::vector<std::string>& terms) {
            return inspect_pdf(path, terms);
        },
        log, run);
}

PipelineResult process_pdf_file(const std::string& src_path, const std::string& dst_path,
                                MaskingEngine& engine, const PostCheckFn& post_check,
                                const LogFn& log, const PdfRunOptions& run) {
    if (same_file(src_path, dst_path))
        throw DocumentError("the output path is the input itself: " + dst_path);
    const fs::path dst(dst_path);
    const fs::path tmp = temporary_output_path(dst);
    try {
        const PdfOptions opts = _get_pdf_options(engine);
        std::vector<std::string> run_warnings;
        // Input this route cannot mask is refused before any work is done.
        const int page_count = _check_supported_pdf(src_path);
        // A longer document is shared with a second rendering process,
        // started now, before the document is read.
        std::unique_ptr<SecondRenderer> second;
        if (run.second_renderer && page_count >= MIN_PAGES_FOR_SECOND_RENDERER && may_use_two_cpus())
            second = SecondRenderer::start_waiting(src_path, opts);
        // The characters of every page, read in the order a person reads them,
        // and in the order the PDF stores them (the second reading); pages
        // without a text layer (scans) read by OCR unless the policy turns it
        // off.
        const OcrOptions ocr_opts = _get_ocr_options(engine.policy);
        ReadDocument doc = read_document(src_path, ocr_opts.enabled, log, ocr_threads_of(run));
        ExtractionResult extraction;
        extraction.full_text = std::move(doc.text);
        extraction.page_sizes = std::move(doc.page_sizes);
        const OcrRun& ocr = doc.ocr;
        // Recognised lines too weak to trust are named and their findings
        // reviewed, so that a scan is never passed as silently clean.
        const std::vector<OcrWeakLine> weak_lines =
            ocr.pages.empty() ? std::vector<OcrWeakLine>{}
                              : weak_ocr_lines(extraction.full_text, doc.boxes, ocr.confidence,
                                               ocr_opts.review_below);

        // No positioned character: a scan, or no pages at all.
        if (!doc.has_text) run_warnings.push_back("warning:pdf_no_text_layer");
        // The engine does not read the boxes: held deflated meanwhile, and
        // the reading's scratch memory goes back before the engine starts.
        std::optional<TextBoxes> boxes;
        std::optional<DeflatedTextBoxes> held_boxes(std::in_place, std::move(doc.boxes));
        std::optional<DeflatedTextBoxes> held_stored_boxes = std::move(doc.stored_boxes);
        ExtractionResult stored;
        stored.full_text = std::move(doc.stored_text);
        release_free_heap_pages();

        // The engine sees the whole analysis text, page separators included.
        const std::string doc_id = fs::path(src_path).filename().string();
        MaskResult masked = engine.mask_text_with_report(extraction.full_text, doc_id);
        DocumentReport report(std::move(masked.report));
        // A value the recogniser garbled past the patterns is still masked
        // when its line starts with the label of a sensitive field.
        if (!ocr.pages.empty())
            _add_ocr_label_value_hits(report, masked.masked_text, extraction.full_text,
                                      ocr.confidence, engine.settings);
        std::vector<Hit> second_hits = second_reading_hits(engine, stored.full_text, doc_id);
        std::u32string().swap(stored.full_text);
        // The engine's scratch memory goes back before the boxes return, so
        // that they do not come on top of it.
        release_free_heap_pages();
        boxes.emplace(held_boxes->inflate());
        held_boxes.reset();
        using Key = DocumentReport::Key;
        report.add(Key::original_text_used);
        report.add(Key::masked_text_generated);
        report.add(Key::pdf_warnings);
        report.pdf_warnings = std::move(run_warnings);
        report.add(Key::pdf_engine);
        report.pdf_engine = "raster";

        // Rectangles of every hit to mask, known before any page is rendered.
        std::map<int, std::vector<ImageRect>> rects_by_page;
        GlyphPixelsByPage glyphs_by_page;
        std::vector<std::string> expected_terms;
        size_t rects_drawn = 0;
        // Glyphs the layout reading decided on, masked or kept: the second
        // reading adds only what lies outside them.
        std::optional<GlyphSet> first_reading(std::in_place);
        for (const json& span : engine.runtime.keep_spans)
            if (span.is_object())
                first_reading->add_range(
                    *boxes, static_cast<size_t>(std::max(0LL, whole_of(span, "start"))),
                    static_cast<size_t>(std::max(0LL, whole_of(span, "end"))));
        for (size_t i = 0; i < report.mask.hits.size(); ++i) {
            const Hit& hit = report.mask.hits[i];
            first_reading->add_range(*boxes, hit.start, hit.end);
            if (hit.reason.rfind("keep", 0) == 0) continue;
            std::vector<ImageRect> rects = _build_image_rects_for_span(
                hit.start, hit.end, *boxes, extraction.page_sizes, opts.dpi, opts.rect_pad_px);
            if (rects.empty()) {
                report.extras(i).set_review_flag();
                if (hit.reason.rfind("warning:", 0) != 0)
                    report.set_reason(i, "warning:pdf_no_coord_for_hit");
                continue;
            }
            int first_page = rects.front().page_idx;
            for (const ImageRect& r : rects) {
                first_page = std::min(first_page, r.page_idx);
                rects_by_page[r.page_idx].push_back(r);
            }
            rects_drawn += rects.size();
            report.extras(i).set_page_idx(first_page);
            if (!hit.original.empty()) expected_terms.push_back(hit.original);
            add_glyph_pixels(glyphs_by_page, *boxes, hit.start, hit.end, extraction.page_sizes,
                             opts.dpi);
        }
        // What only the stored order found is painted too, and named. The
        // layout's boxes are not needed meanwhile.
        std::optional<DeflatedTextBoxes> held_layout_boxes(std::in_place, std::move(*boxes));
        boxes.reset();
        {
            const TextBoxes stored_boxes = held_stored_boxes->inflate();
            held_stored_boxes.reset();
            const std::vector<SecondReadingFinding> second_only =
                findings_only_in_second_reading(second_hits, stored_boxes, *first_reading);
            first_reading.reset();
            std::vector<Hit>().swap(second_hits);
            for (const SecondReadingFinding& f : second_only) {
                for (const ImageRect& r : _build_image_rects_for_span(f.start, f.end, stored_boxes,
                                                                      extraction.page_sizes,
                                                                      opts.dpi, opts.rect_pad_px)) {
                    rects_by_page[r.page_idx].push_back(r);
                    ++rects_drawn;
                }
                if (!f.original.empty()) expected_terms.push_back(f.original);
                add_glyph_pixels(glyphs_by_page, stored_boxes, f.start, f.end,
                                 extraction.page_sizes, opts.dpi);
            }
            if (!second_only.empty())
                report.pdf_warnings.push_back(second_reading_note(second_only));
        }
        release_free_heap_pages();
        boxes.emplace(held_layout_boxes->inflate());
        held_layout_boxes.reset();

        // Every rectangle is known; of the boxes, the pages' coverage check
        // needs only their footprints.
        std::vector<TextFootprint> footprints;
        footprints.reserve(extraction.page_sizes.size());
        for (size_t p = 0; p < extraction.page_sizes.size(); ++p)
            footprints.push_back(text_footprint(*boxes, static_cast<int>(p),
                                                extraction.page_sizes[p].second, opts.dpi));
        boxes.reset();

        if (!ocr.pages.empty()) {
            _annotate_ocr_hits(report, ocr.confidence, ocr_opts.review_below);
            _flag_hits_on_weak_lines(report, weak_lines);
            if (!weak_lines.empty())
                report.pdf_warnings.push_back(weak_ocr_lines_warning(weak_lines));
            report.add(Key::ocr_pages);
            for (int p : ocr.pages) report.ocr_pages.push_back(p + 1);
        }

        // Render, paint and write page by page, in memory the analysis no
        // longer holds.
        release_free_heap_pages();
        ImagePdfOptions writer_opts;
        writer_opts.mode = opts.grayscale ? "L" : "RGB";
        writer_opts.resolution = static_cast<double>(opts.dpi);
        std::vector<std::pair<int, size_t>> unpainted;
        {
            // Rendering stays on this thread (PDFium is not thread-safe);
            // flattening, painting, encoding and writing overlap with it.
            std::optional<PageSink> sink;
            std::vector<int> pages_without_text;
            // A page read by OCR has no text layer by definition; it is
            // masked from what was recognised, not reported.
            const LacksTextFn lacks_text = [&](const RenderedPage& page) {
                const size_t p = static_cast<size_t>(page.index);
                const bool read_by_ocr =
                    std::find(ocr.pages.begin(), ocr.pages.end(), page.index) != ocr.pages.end();
                return p < extraction.page_sizes.size() && !read_by_ocr &&
                       measure_text_coverage(page.image, footprints[p]).lacks_text();
            };
            PageIterator pages = iter_render_pages(src_path, opts.dpi, opts.grayscale, false);
            // A longer document is shared with a second rendering process:
            // this one renders the even pages, the child the odd ones, and
            // the writer takes them in page order.
            // The second renderer's orders: the odd pages (from 0).
            if (second) {
                std::vector<PageOrder> orders;
                for (int p = 1; p < pages.page_count(); p += 2) {
                    PageOrder o;
                    o.page = p;
                    const size_t pi = static_cast<size_t>(p);
                    const bool read_by_ocr =
                        std::find(ocr.pages.begin(), ocr.pages.end(), p) != ocr.pages.end();
                    o.check_coverage = pi < extraction.page_sizes.size() && !read_by_ocr;
                    if (o.check_coverage) {
                        o.footprint_glyphs = footprints[pi].glyphs;
                        o.footprint_cells = footprints[pi].cells;
                    }
                    if (auto it = rects_by_page.find(p); it != rects_by_page.end())
                        o.rects = it->second;
                    if (auto it = glyphs_by_page.find(p); it != glyphs_by_page.end())
                        o.glyphs = it->second;
                    orders.push_back(std::move(o));
                }
                if (!second->send_orders(orders)) second.reset();
            }
            if (second) pages.stride(0, 2);
            while (std::optional<RenderedPage> page = pages.next()) {
                if (lacks_text(*page)) pages_without_text.push_back(page->index + 1);
                PendingPage pending{page->index, std::move(page->image), {}, {}};
                auto it = rects_by_page.find(page->index);
                if (it != rects_by_page.end()) pending.rects = it->second;
                auto glyphs = glyphs_by_page.find(page->index);
                if (glyphs != glyphs_by_page.end()) pending.glyphs = glyphs->second;
                // With two renderers this one outpaces the writer, so one
                // waiting page is enough and keeps fewer bitmaps alive.
                if (!sink) {
                    const size_t waiting = second ? 1 : 2;
                    sink.emplace(tmp.string(), writer_opts, opts.grayscale, std::move(second),
                                 pages.page_count(), waiting);
                }
                sink->push(std::move(pending));
                _safe_close_image(page->image);
                report_page_progress(page->index + 1, pages.page_count());
            }
            if (!sink)
                throw DocumentError("pdf_pipeline_raster: no pages were rendered (src=" +
                                    quoted_literal(src_path) + ")");
            sink->finish();
            for (int p : sink->second_pages_without_text()) pages_without_text.push_back(p + 1);
            std::sort(pages_without_text.begin(), pages_without_text.end());
            if (!pages_without_text.empty())
                report.pdf_warnings.push_back(page_without_text_warning(pages_without_text));
            unpainted = sink->unpainted();
            std::sort(unpainted.begin(), unpainted.end());
        }
        // The pages' bitmaps were freed on the writer's thread; the
        // post-check's memory would not reuse them.
        release_free_heap_pages();
        // The post-check decides whether the file may take the output name.
        PostCheckResult check = post_check(tmp.string(), expected_terms);
        std::vector<std::string>().swap(expected_terms);
        // A glyph of a masked finding left visible fails the file as a
        // residual of the inspection would.
        if (!unpainted.empty()) {
            for (const auto& [page, n] : unpainted)
                check.residuals.push_back(
                    Residual{"paint", unpainted_glyphs_detail(page + 1, n), "error"});
            check.compute_severity();
        }
        report.add(Key::post_check);
        report.post_check = check;
        report.add(Key::pdf_stats);
        PdfStats& stats = report.pdf_stats;
        stats.pages = extraction.page_sizes.size();
        stats.rects_drawn = rects_drawn;
        stats.dpi = opts.dpi;
        stats.image_format = opts.image_format;
        stats.engine = "raster";
        stats.post_check_severity = check.severity_level;
        stats.image_only_passed = check.image_only_passed;
        if (check.severity_level == "warn") {
            report.pdf_warnings.push_back(
                "warning:post_check_warn (" + std::to_string(check.warnings_count) +
                " warning(s); image_only_passed=" + (check.image_only_passed ? "True" : "False") +
                ")");
        }
        if (!check.passed || check.severity_level == "fail")
            throw PostCheckFailedError(std::move(check));

        std::error_code ec;
        fs::rename(tmp, dst, ec);
        if (ec) throw DocumentError("cannot write " + dst_path + ": " + ec.message());

        PipelineResult result;
        result.original_text = std::move(extraction.full_text);
        result.masked_text = std::move(masked.masked_text);
        result.report = std::move(report);
        result.out_path = dst_path;
        return result;
    } catch (...) {
        remove_quietly(tmp);
        remove_quietly(dst);
        throw;
    }
}

}  // namespace mireval
