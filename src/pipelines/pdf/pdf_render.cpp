#include "pdf_render.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <QPdfDocument>
#include <QPdfDocumentRenderOptions>
#include <QString>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "errors.h"

namespace mireval {

namespace {

std::atomic<int> g_open_documents{0};
std::mutex g_rasteriser;

constexpr double MAX_PAGE_PIXELS = 150e6;

// Owns the count of one open document so that every path that drops the
// handle (close, failure, early stop) keeps the count right.
struct CountedDocument : QPdfDocument {
    CountedDocument() { ++g_open_documents; }
    ~CountedDocument() override { --g_open_documents; }
};

std::string describe_open_error(QPdfDocument::Error error, const std::string& path) {
    switch (error) {
        case QPdfDocument::Error::FileNotFound:
            return "cannot open PDF (file not found or unreadable): " + path;
        case QPdfDocument::Error::InvalidFileFormat:
            return "invalid pdf (corrupt or not a PDF file): " + path;
        case QPdfDocument::Error::IncorrectPassword:
            return "PDF is encrypted and needs a password to open: " + path;
        case QPdfDocument::Error::UnsupportedSecurityScheme:
            return "PDF is encrypted with an unsupported security scheme (password protected): " +
                   path;
        case QPdfDocument::Error::DataNotYetAvailable:
            return "invalid pdf (corrupt: incomplete file): " + path;
        default:
            return "invalid pdf (corrupt or unreadable): " + path;
    }
}

int to_pixels(double points, double scale) {
    const double px = std::round(points * scale);
    return px >= 1.0 ? static_cast<int>(px) : 1;
}

inline uint8_t over_white(uint32_t channel, uint32_t alpha) {
    return static_cast<uint8_t>((channel * alpha + 255u * (255u - alpha) + 127u) / 255u);
}

// PDFium draws on a transparent bitmap (straight alpha); a page picture is
// paper, so every pixel is composited over white while it is brought to the
// target mode. Most of a page is untouched paper, hence the run fast path.
void flatten_into(const QImage& argb, bool grayscale, QImage& out) {
    const QImage src =
        argb.format() == QImage::Format_ARGB32 ? argb : argb.convertToFormat(QImage::Format_ARGB32);
    const QImage::Format format = grayscale ? QImage::Format_Grayscale8 : QImage::Format_RGB888;
    if (out.size() != src.size() || out.format() != format) out = QImage(src.size(), format);
    if (out.isNull()) throw DocumentError("pdf render: out of memory for a page image");
    const int w = src.width();
    const int channels = grayscale ? 1 : 3;
    for (int y = 0; y < src.height(); ++y) {
        const auto* in = reinterpret_cast<const QRgb*>(src.constScanLine(y));
        uchar* dst = out.scanLine(y);
        int x = 0;
        while (x < w) {
            if (in[x] == 0) {
                int run = x + 1;
                while (run < w && in[run] == 0) ++run;
                std::memset(dst + static_cast<size_t>(x) * channels, 255,
                            static_cast<size_t>(run - x) * channels);
                x = run;
                continue;
            }
            const QRgb p = in[x];
            const uint32_t a = static_cast<uint32_t>(qAlpha(p));
            uint8_t r = static_cast<uint8_t>(qRed(p)), g = static_cast<uint8_t>(qGreen(p)),
                    b = static_cast<uint8_t>(qBlue(p));
            if (a != 255) {
                r = over_white(r, a);
                g = over_white(g, a);
                b = over_white(b, a);
            }
            if (grayscale) {
                dst[x] = static_cast<uint8_t>(qGray(r, g, b));
            } else {
                dst[3 * x] = r;
                dst[3 * x + 1] = g;
                dst[3 * x + 2] = b;
            }
            ++x;
        }
    }
}

QImage flatten(const QImage& argb, bool grayscale) {
    QImage out;
    flatten_into(argb, grayscale, out);
    return out;
}

// The colour case of flatten() without a second image: the straight-alpha
// pixels become opaque ones over white where they are, and the image is
// then declared RGB32, the form the JPEG encoder takes as it is.
void composite_over_white_in_place(QImage& bitmap) {
    if (bitmap.format() != QImage::Format_ARGB32) bitmap = bitmap.convertToFormat(QImage::Format_ARGB32);
    if (bitmap.isNull()) throw DocumentError("pdf render: out of memory for a page image");
    const int w = bitmap.width();
    for (int y = 0; y < bitmap.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(bitmap.scanLine(y));
        for (int x = 0; x < w; ++x) {
            const QRgb p = row[x];
            const uint32_t a = static_cast<uint32_t>(qAlpha(p));
            if (a == 255) continue;
            row[x] = p == 0 ? 0xFFFFFFFFu
                            : qRgb(over_white(static_cast<uint32_t>(qRed(p)), a),
                                   over_white(static_cast<uint32_t>(qGreen(p)), a),
                                   over_white(static_cast<uint32_t>(qBlue(p)), a));
        }
    }
    bitmap.reinterpretAsFormat(QImage::Format_RGB32);
}

}  // namespace

std::unique_lock<std::mutex> _lock_rasteriser() {
    return std::unique_lock<std::mutex>(g_rasteriser);
}

PdfDocumentHandle _open_document(const std::string& src_path) {
    const std::lock_guard<std::mutex> lock(g_rasteriser);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(src_path, ec))
        throw DocumentError("cannot open PDF (file not found or not a file): " + src_path);
    auto doc = std::make_unique<CountedDocument>();
    const QPdfDocument::Error error = doc->load(QString::fromStdString(src_path));
    if (error == QPdfDocument::Error::None && doc->status() == QPdfDocument::Status::Ready)
        return doc;
    // Qt PDF reports a document without pages as a failed load although
    // PDFium opened it; such a document simply has nothing to render.
    if (error == QPdfDocument::Error::None && doc->pageCount() == 0) return doc;
    throw DocumentError(describe_open_error(error, src_path));
}

PageSizePt _page_size_pt(QPdfDocument& doc, int page_index) {
    const std::lock_guard<std::mutex> lock(g_rasteriser);
    try {
        const QSizeF size = doc.pagePointSize(page_index);
        if (size.isValid() && std::isfinite(size.width()) && std::isfinite(size.height()))
            return {size.width(), size.height()};
    } catch (...) {
    }
    return {0.0, 0.0};
}

QImage _render_page(QPdfDocument& doc, int page_index, const PageSizePt& size, double scale,
                    bool grayscale, bool flatten_it) {
    if (!(scale > 0.0) || !std::isfinite(scale))
        throw DocumentError(
            "pdf render: the resolution must be a positive number of dots per inch");
    // A page whose size is unknown is still rendered, on the smallest canvas.
    const double w = std::round(size.first * scale), h = std::round(size.second * scale);
    // A bitmap beyond this would need gigabytes; refuse it instead of
    // letting the allocation fail somewhere inside the rasteriser.
    if (w * h > MAX_PAGE_PIXELS)
        throw DocumentError("pdf render: page " + std::to_string(page_index + 1) +
                            " is too large to render at this resolution (" +
                            std::to_string(static_cast<long long>(w)) + " x " +
                            std::to_string(static_cast<long long>(h)) + " pixels)");
    const QSize pixels(to_pixels(size.first, scale), to_pixels(size.second, scale));
    QPdfDocumentRenderOptions options;
    // No Annotations flag: Qt PDF then leaves out every annotation, interactive
    // form fields included.
    options.setRenderFlags(grayscale ? QPdfDocumentRenderOptions::RenderFlag::Grayscale
                                     : QPdfDocumentRenderOptions::RenderFlag::None);
    QImage bitmap;
    {
        const std::lock_guard<std::mutex> lock(g_rasteriser);
        bitmap = doc.render(page_index, pixels, options);
    }
    if (bitmap.isNull())
        throw DocumentError("pdf render: page " + std::to_string(page_index + 1) +
                            " could not be rendered");
    if (!flatten_it) return bitmap;
    QImage image = flatten(bitmap, grayscale);
    bitmap = QImage();
    return image;
}

QImage _flatten_page(const QImage& bitmap, bool grayscale) { return flatten(bitmap, grayscale); }

QImage& _flatten_page_in_place(QImage& bitmap, bool grayscale, QImage& gray_buffer) {
    if (!grayscale) {
        composite_over_white_in_place(bitmap);
        return bitmap;
    }
    flatten_into(bitmap, true, gray_buffer);
    return gray_buffer;
}

void _safe_close(PdfDocumentHandle& handle) noexcept {
    const std::lock_guard<std::mutex> lock(g_rasteriser);
    try {
        if (handle) handle->close();
    } catch (...) {
    }
    try {
        handle.reset();
    } catch (...) {
    }
}

int _open_document_count() { return g_open_documents.load(); }

PageIterator::PageIterator(const std::string& src_path, int dpi, bool grayscale, bool flatten)
    : scale_(static_cast<double>(dpi) / PT_PER_INCH), grayscale_(grayscale), flatten_(flatten) {
    doc_ = _open_document(src_path);
    page_count_ = doc_->pageCount();
}

PageIterator::~PageIterator() { _safe_close(doc_); }

PageIterator::PageIterator(PageIterator&&) noexcept = default;

PageIterator& PageIterator::operator=(PageIterator&& other) noexcept {
    if (this != &other) {
        _safe_close(doc_);
        doc_ = std::move(other.doc_);
        scale_ = other.scale_;
        grayscale_ = other.grayscale_;
        flatten_ = other.flatten_;
        page_count_ = other.page_count_;
        next_index_ = other.next_index_;
        step_ = other.step_;
    }
    return *this;
}

std::optional<RenderedPage> PageIterator::next() {
    if (!doc_ || next_index_ >= page_count_) {
        _safe_close(doc_);
        return std::nullopt;
    }
    RenderedPage page;
    page.index = next_index_;
    next_index_ += step_;
    try {
        page.size = _page_size_pt(*doc_, page.index);
        page.image = _render_page(*doc_, page.index, page.size, scale_, grayscale_, flatten_);
    } catch (...) {
        _safe_close(doc_);
        throw;
    }
    if (next_index_ >= page_count_) _safe_close(doc_);
    return page;
}

void PageIterator::stride(int first, int step) {
    next_index_ = first;
    step_ = step > 0 ? step : 1;
}

PageIterator iter_render_pages(const std::string& src_path, int dpi, bool grayscale, bool flatten) {
    return PageIterator(src_path, dpi, grayscale, flatten);
}

void tune_allocator_for_page_images() {
#ifdef __GLIBC__
    // Large blocks stay in the heap and are reused by the next page instead of
    // going back to the system after every page.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 512 * 1024 * 1024);
#endif
}

void release_free_heap_pages() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

}  // namespace mireval
