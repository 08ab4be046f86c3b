// PDF page rendering: pictures of the pages of a PDF, one at a time, with
// PDFium (through Qt PDF). Nothing is written to disk.
//
// Each step yields (page index from 0, page image, page size in points). The
// image's origin is the top-left corner of the displayed page (crop box, page
// rotation applied), y growing downwards; it is QImage::Format_Grayscale8
// ("L") when grayscale was asked for and QImage::Format_RGB888 ("RGB")
// otherwise, composited over white. Interactive form fields and other
// annotations are not drawn.
//
// Environment: no QGuiApplication (or any Qt application object) is needed;
// QPdfDocument and QImage work in a plain command-line program and in tests.
// PDFium is not thread-safe: Qt PDF serialises its calls with one global
// lock, but callers should still keep one document's rendering on one thread.
//
// Handles: the document is opened when the iteration starts (so a file that
// cannot be opened fails at once with DocumentError and yields nothing) and is
// released when the iteration ends, stops early (the iterator is destroyed)
// or fails. Qt PDF opens and closes the page and bitmap of each render call
// itself, so at most one page bitmap is alive at a time.
#pragma once

#include <QImage>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

class QPdfDocument;

namespace mireval {

inline constexpr int DEFAULT_DPI = 200;
inline constexpr double PT_PER_INCH = 72.0;

// (width, height) in points; (0, 0) when it cannot be read.
using PageSizePt = std::pair<double, double>;

struct RenderedPage {
    int index = 0;
    QImage image;
    PageSizePt size{0.0, 0.0};
};

// A document handle of the rasteriser.
using PdfDocumentHandle = std::unique_ptr<QPdfDocument>;

// Opens `src_path` with no password. Throws DocumentError whose message says
// what is wrong: "encrypted" / "password" for a protected file, "invalid pdf
// (corrupt ...)" for a damaged or non-PDF file, "cannot open" for a missing one.
PdfDocumentHandle _open_document(const std::string& src_path);

// The page size in points, (0, 0) when it cannot be read.
PageSizePt _page_size_pt(QPdfDocument& doc, int page_index);

// Renders one page at `scale` pixels per point. Throws DocumentError when the
// scale is not positive, the bitmap would exceed 150 million pixels, or the
// rasteriser gives no image.
// With `flatten` false the rasteriser's own bitmap (transparent where the
// page is blank) is returned, for a caller that flattens it elsewhere.
QImage _render_page(QPdfDocument& doc, int page_index, const PageSizePt& size, double scale,
                    bool grayscale, bool flatten = true);

// The rasteriser's bitmap composited over white paper, as 8-bit RGB or, with
// `grayscale`, 8-bit gray: the page picture that is painted and written.
QImage _flatten_page(const QImage& bitmap, bool grayscale);

// The same picture with as little copying as the mode allows, for a caller
// that flattens page after page: a colour page is composited over white
// inside `bitmap` itself, which becomes opaque QImage::Format_RGB32 (the same
// colours _flatten_page gives as RGB888); a grayscale page is written into
// `gray_buffer`, reused when it already has the page's size. Returns the
// image to paint and write (`bitmap` or `gray_buffer`).
QImage& _flatten_page_in_place(QImage& bitmap, bool grayscale, QImage& gray_buffer);

// Every call into the rasteriser made here holds this process-wide lock (a
// plain mutex: the copy a forked child inherits must be releasable by the
// child's thread). A caller that forks takes it first, so that the child never
// inherits it held by another thread's call in progress.
std::unique_lock<std::mutex> _lock_rasteriser();

// Releases a handle; any failure while doing so is ignored.
void _safe_close(PdfDocumentHandle& handle) noexcept;

// Number of document handles currently open through _open_document (for
// tests that check nothing is leaked).
int _open_document_count();

// A lazy sequence of rendered pages: each next() renders one more page.
class PageIterator {
  public:
    PageIterator(const std::string& src_path, int dpi, bool grayscale, bool flatten = true);
    ~PageIterator();
    PageIterator(PageIterator&&) noexcept;
    PageIterator& operator=(PageIterator&&) noexcept;
    PageIterator(const PageIterator&) = delete;
    PageIterator& operator=(const PageIterator&) = delete;

    // The next page, or nothing after the last. A rendering failure releases
    // the document and rethrows; the iteration is then over.
    std::optional<RenderedPage> next();
    int page_count() const { return page_count_; }
    // From now on render only the pages first, first + step, ... (for
    // renderers that share a document's pages between them).
    void stride(int first, int step);

  private:
    PdfDocumentHandle doc_;
    double scale_ = 0.0;
    bool grayscale_ = false;
    bool flatten_ = true;
    int page_count_ = 0;
    int next_index_ = 0;
    int step_ = 1;
};

// Process-wide allocator tuning for programs that run the PDF route: each
// page image is 10-30 MB, which glibc would map and unmap page by page,
// paying page faults for every page. Call once at program start.
void tune_allocator_for_page_images();

// Hands the pages of freed heap blocks back to the system. With the tuning
// above nothing freed is returned on its own, so the scratch memory of one
// stage of a run (the layout, the analysis) would stay resident beside the
// next one's (the page images); called between the stages.
void release_free_heap_pages();

// `flatten` false: pages come as the rasteriser's bitmaps (see _render_page).
PageIterator iter_render_pages(const std::string& src_path, int dpi = DEFAULT_DPI,
                               bool grayscale = false, bool flatten = true);

}  // namespace mireval
