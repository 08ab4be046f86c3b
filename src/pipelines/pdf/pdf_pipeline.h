// The raster PDF masking pipeline. A PDF is never edited: its text is read
// with a box per character and put in reading order (layout.h), the engine
// decides what to hide, every page is rendered to an image, a black rectangle
// is painted over the characters of every masked finding, and a new PDF made
// of nothing but those images is written and then inspected by the
// post-check. Pages whose text layer does not cover what they show (scans)
// are named in pdf_warnings ("warning:pdf_page_without_text", page_coverage.h).
//
// Two witnesses close what a layout fault would leave readable: the engine
// also reads every page in the order the PDF stores it (second_reading.h),
// and whatever only that reading finds is painted too and named
// ("info:pdf_second_reading_only (page N)"); and after painting, every glyph
// of every masked finding must be black over its whole box in the image
// written (paint_check.h), else the run fails as a failed post-check does
// (a "paint" error residual), leaving no file at `dst_path`.
//
// Pages are rendered, painted and written one at a time (ImagePdfWriter), so
// memory does not grow with the page count; the file is the one that
// assembling the whole sequence of painted pages would give. Of the text
// layer, only the analysis text and its boxes (TextBoxes, pdf_text.h) are
// kept past the layout, and the boxes only until every rectangle is built:
// while pages are rendered, the findings are held as the report's records,
// and of each page's boxes the footprint its coverage check needs
// (page_coverage.h); each renderer checks its own
// pages' coverage. Qt PDF serialises
// PDFium behind one process-wide lock, so from 4 pages on the pages are shared
// with a forked second process with its own document handle: this process
// renders the even pages (from 0), the child the odd ones, and the writer
// takes them in page order. The child is forked before the document is read
// (so that it shares none of the analysis' memory) and is sent what to paint
// on its pages once that is known. Flattening, painting, encoding and writing of this
// process's pages overlap with its rendering on one helper thread. Both are
// started and ended (child reaped) within the call, which is synchronous.
//
// The output is written to a temporary file beside `dst_path`, inspected
// there and renamed onto `dst_path` only when the post-check passes or warns.
// A failed run -- unreadable, encrypted, damaged or XFA input, a rendering or
// writing failure, a failed post-check -- leaves no file at `dst_path`.
// Needs no Qt application object (see pdf_render.h).
#pragma once

#include <QImage>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "log_fn.h"
#include "masking_engine.h"
#include "pdf_render.h"
#include "post_check.h"
#include "pdf_text.h"
#include "text_pipeline.h"

namespace mireval {

// The `pdf` section of the policy, read at every run.
struct PdfOptions {
    int dpi = DEFAULT_DPI;
    std::string image_format = "JPEG";  // only recorded in pdf_stats
    bool grayscale = false;
    double rect_pad_px = 1.0;
};

// Missing, null, zero or empty values give the defaults; a `dpi` or
// `rect_pad_px` that is not a number throws PolicyError.
PdfOptions _get_pdf_options(const MaskingEngine& engine);

std::vector<ImageRect> _build_image_rects_for_hit(
    const json& hit, const std::vector<CharPos>& chars,
    const std::vector<std::pair<double, double>>& page_sizes, int dpi, double pad_px);
std::vector<ImageRect> _build_image_rects_for_span(
    size_t start, size_t end, const TextBoxes& boxes,
    const std::vector<std::pair<double, double>>& page_sizes, int dpi, double pad_px);

// Paints each rectangle (its as_int_tuple, right and bottom edge pixels
// included) in black on `image`; parts outside the image are clipped.
void _paint_rects(QImage& image, const std::vector<ImageRect>& rects);

// Releases a page image; never fails.
void _safe_close_image(QImage& image) noexcept;

// Throws DocumentError for input this route must not process: a file that
// needs a password ("encrypted"), a damaged one ("invalid pdf (corrupt ...)"),
// an XFA form ("unsupported"). Returns the number of pages qpdf counts.
int _check_supported_pdf(const std::string& src_path);

// How much of the machine one run may take. A caller that already masks
// several documents at once has each rendered by its own process alone.
struct PdfRunOptions {
    bool second_renderer = true;  // share a longer document with a forked renderer
    unsigned ocr_threads = 0;     // scanned pages recognised at once; 0: one per core (at most 4)
};

// Throws DocumentError (input, rendering, writing), PolicyError (options),
// the engine's errors, and PostCheckFailedError when the post-check fails.
// Pages without a text layer are read by OCR (ocr.h) unless the policy's
// `pdf.ocr` is off; their findings carry `ocr_confidence` and the report lists
// the pages read so under `ocr_pages` (numbered from 1). `log` gets one line
// per OCR page.
PipelineResult process_pdf_file(const std::string& src_path, const std::string& dst_path,
                                MaskingEngine& engine, const LogFn& log = {},
                                const PdfRunOptions& run = {});

// The same with another inspector in place of inspect_pdf (tests drive the
// warn and fail paths through it).
using PostCheckFn = std::function<PostCheckResult(
    const std::string& out_path, const std::vector<std::string>& expected_redacted_terms)>;
PipelineResult process_pdf_file(const std::string& src_path, const std::string& dst_path,
                                MaskingEngine& engine, const PostCheckFn& post_check,
                                const LogFn& log = {}, const PdfRunOptions& run = {});

}  // namespace mireval
