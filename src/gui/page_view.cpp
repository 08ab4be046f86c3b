/*
 * Turns a PDF or picture into text with character boxes, turns placed findings into pixel
 * rectangles, and shows one painted page at a time. A reading and its boxes are handed to the
 * widget separately: set_reading clears the old boxes, so set_boxes has to follow it. Changes of
 * document, boxes or page all go through render, which rebuilds the image, the label and the
 * button states. Zooming and selecting only resize or repaint the canvas, unless the selected
 * finding lies on another page. The canvas holds no state and reads the view's image, zoom and
 * outlines when it paints.
 */
#include "page_view.h"

#include <algorithm>
#include <filesystem>

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include "errors.h"
#include "image_input.h"
#include "layout.h"
#include "ocr.h"
#include "pdf_pipeline.h"
#include "pdf_render.h"

namespace mireval {

namespace fs = std::filesystem;

std::shared_ptr<PageReading> read_pages(const std::string& src, bool ocr, const LogFn& log) {
    auto reading = std::make_shared<PageReading>();
    std::string ext = fs::path(src).extension().string();
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes of a non-ASCII extension can be. ".JPG" becomes ".jpg" before the lookup.
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    reading->pdf_path = src;
    if (is_image_input_extension(ext)) {
        auto dir = std::make_shared<QTemporaryDir>();
        if (!dir->isValid()) throw DocumentError("cannot make a folder for the page view");
        reading->pdf_path = (fs::path(dir->path().toStdString()) / "scan.pdf").string();
        _write_pictures_as_pdf(src, reading->pdf_path);
        // QTemporaryDir deletes its folder when destroyed, so pdf_path stays valid only as long as
        // this reading lives. If writing the PDF throws, the local pointer removes the folder.
        reading->scratch = dir;
    }
    ExtractionResult extraction = layout_document(extract_page_glyphs(reading->pdf_path)).text;
    // OCR works on the extraction in place, so it has to run before the text, boxes and page sizes
    // are taken out of it below.
    if (ocr) ocr_pages(reading->pdf_path, extraction, pages_without_text(extraction), log);
    reading->text = std::move(extraction.full_text);
    reading->boxes = TextBoxes(extraction.chars);
    reading->page_sizes = std::move(extraction.page_sizes);
    return reading;
}

// One finding can give several boxes with the same id, for instance when its span yields more than
// one rectangle. The pixels are those of `dpi`, so the page must be rendered at that same value.
// The detections behind `placed` must still be alive, as their ids are read here.
std::vector<PageBox> page_boxes(const PageReading& reading, const PlacedText& placed, int dpi,
                                double pad_px) {
    std::vector<PageBox> out;
    for (const Placement& p : placed.placed) {
        if (!p.masks) continue;
        for (const ImageRect& r :
             _build_image_rects_for_span(static_cast<size_t>(p.start), static_cast<size_t>(p.end),
                                         reading.boxes, reading.page_sizes, dpi, pad_px))
            out.push_back({p.detection->id, r});
    }
    return out;
}

QImage render_saved_page(const std::string& pdf_path, int page, int dpi, bool grayscale,
                         const std::vector<PageBox>& boxes) {
    PageIterator pages(pdf_path, dpi, grayscale, true);
    if (page < 0 || page >= pages.page_count()) throw DocumentError("no such page");
    pages.stride(page, pages.page_count());
    std::optional<RenderedPage> rendered = pages.next();
    if (!rendered) throw DocumentError("the page could not be rendered");
    std::vector<ImageRect> rects;
    // The boxes cover the whole document, so those of other pages are dropped before painting.
    for (const PageBox& b : boxes)
        if (b.rect.page_idx == page) rects.push_back(b.rect);
    _paint_rects(rendered->image, rects);
    // The image is a member of the optional's value, which a plain return would copy rather than
    // move.
    return std::move(rendered->image);
}

// The page picture, scaled by the view's zoom, with the selected finding's
// boxes outlined.
class PageCanvas : public QWidget {
  public:
    // setWidget later moves the canvas under the scroll area's viewport, so the view is kept as a
    // pointer of its own instead of being looked up as the parent.
    explicit PageCanvas(PageView* view) : QWidget(view), view_(view) {
        setObjectName("pageCanvas");
        setCursor(Qt::PointingHandCursor);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), QColor("#eceff1"));
        if (view_->image_.isNull()) return;
        const double z = view_->zoom_;
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(QRectF(0, 0, view_->image_.width() * z, view_->image_.height() * z),
                    view_->image_);
        QPen pen(QColor("#e53935"));
        pen.setWidth(3);
        p.setPen(pen);
        // Boxes are in image pixels and are scaled here, while the 3 pixel gap and pen width stay
        // constant on screen. At zoom 0.5 a box with x0 100 and width 40 is outlined from x 47
        // with width 26.
        for (const ImageRect& r : view_->outlined())
            p.drawRect(QRectF(r.x0 * z - 3, r.y0 * z - 3, r.width() * z + 6, r.height() * z + 6));
    }
    void mousePressEvent(QMouseEvent* e) override {
        if (e->button() != Qt::LeftButton) return;
        const double z = view_->zoom_;
        // Undoes the zoom so that the click can be compared with boxes in image pixels: x 150 at
        // zoom 0.5 is pixel 300. The zoom is clamped to at least 0.1, so the division is sound.
        view_->click_at(QPointF(e->position().x() / z, e->position().y() / z));
    }

  private:
    PageView* view_;
};

PageView::PageView(QWidget* parent) : QWidget(parent) {
    setObjectName("pageView");
    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(4);
    auto* bar = new QHBoxLayout;
    auto make = [&](const char* text, const char* name) {
        auto* b = new QPushButton(QString::fromUtf8(text), this);
        b->setObjectName(name);
        b->setFixedHeight(24);
        // As wide as its text, not the style's least button width: the bar
        // fits the pane at the window's least width.
        b->setFixedWidth(b->fontMetrics().horizontalAdvance(b->text()) + 20);
        b->setCursor(Qt::PointingHandCursor);
        bar->addWidget(b);
        return b;
    };
    prev_button = make("◀ 前", "pagePrevButton");
    page_label = new QLabel(this);
    page_label->setObjectName("pageLabel");
    bar->addWidget(page_label);
    next_button = make("次 ▶", "pageNextButton");
    bar->addStretch(1);
    zoom_out_button = make("縮小", "pageZoomOutButton");
    zoom_in_button = make("拡大", "pageZoomInButton");
    box->addLayout(bar);
    scroll_ = new QScrollArea(this);
    scroll_->setObjectName("pageScroll");
    canvas_ = new PageCanvas(this);
    scroll_->setWidget(canvas_);
    // The canvas is sized by hand from image and zoom; a resizable widget would be stretched to
    // the viewport instead.
    scroll_->setWidgetResizable(false);
    box->addWidget(scroll_, 1);
    connect(prev_button, &QPushButton::clicked, this, [this] { show_page(page_ - 1); });
    connect(next_button, &QPushButton::clicked, this, [this] { show_page(page_ + 1); });
    // 1.25 and 0.8 are reciprocal, so one step in and one step out cancel unless a limit was hit.
    connect(zoom_in_button, &QPushButton::clicked, this, [this] { zoom_by(1.25); });
    connect(zoom_out_button, &QPushButton::clicked, this, [this] { zoom_by(0.8); });
}

// Runs from render, showEvent and resizeEvent, and does its work once per document, when both an
// image and a visible pane exist. Later resizes leave the user's zoom alone. A viewport 804 wide
// and an image 1600 wide give (804 - 4) / 1600 = 0.5.
void PageView::fit_width_if_pending() {
    // Until the view is laid out on screen its width says nothing.
    if (!fit_pending_ || image_.isNull() || !isVisible()) return;
    zoom_ = std::clamp(static_cast<double>(scroll_->viewport()->width() - 4) / image_.width(), 0.1,
                       4.0);
    fit_pending_ = false;
    // The canvas takes its new size before scrolling, since the scroll range depends on it.
    canvas_->resize(static_cast<int>(image_.width() * zoom_),
                    static_cast<int>(image_.height() * zoom_));
    bring_outlined_into_view();
}

void PageView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    fit_width_if_pending();
}

void PageView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    fit_width_if_pending();
}

int PageView::page_count() const {
    return reading_ ? static_cast<int>(reading_->page_sizes.size()) : 0;
}

void PageView::set_reading(std::shared_ptr<PageReading> reading, int dpi, bool grayscale) {
    reading_ = std::move(reading);
    dpi_ = dpi;
    grayscale_ = grayscale;
    // Boxes and selection belong to the old document and must go before render, which would
    // otherwise paint them on the new pages.
    boxes_.clear();
    selected_.reset();
    page_ = 0;
    fit_pending_ = true;
    render();
}

void PageView::set_boxes(std::vector<PageBox> boxes) {
    boxes_ = std::move(boxes);
    render();
}

// An id without boxes leaves the page as it is and simply outlines nothing; an empty id removes
// the outline. The selection is stored before show_page, so any repaint already uses it.
void PageView::set_selected(std::optional<int> det_id) {
    selected_ = det_id;
    if (det_id)
        for (const PageBox& b : boxes_)
            if (b.det_id == *det_id) {
                if (b.rect.page_idx != page_) show_page(b.rect.page_idx);
                break;
            }
    bring_outlined_into_view();
    canvas_->update();
}

void PageView::bring_outlined_into_view() {
    const std::vector<ImageRect> boxes = outlined();
    if (boxes.empty()) return;
    const ImageRect& r = boxes.front();
    // Passes the centre of the first outlined box, with half its size plus 40 as margins. For x
    // 200 to 300 at zoom 0.5 the centre is 125 and the margin 65, so 60 to 190 is brought into
    // view where the pane is large enough.
    scroll_->ensureVisible(static_cast<int>((r.x0 + r.x1) / 2 * zoom_),
                           static_cast<int>((r.y0 + r.y1) / 2 * zoom_),
                           static_cast<int>(r.width() * zoom_ / 2) + 40,
                           static_cast<int>(r.height() * zoom_ / 2) + 40);
}

void PageView::show_page(int page) {
    // Without a reading the page count is 0, so every request is refused here. Asking for the
    // current page does not render it again.
    if (page < 0 || page >= page_count() || page == page_) return;
    page_ = page;
    render();
}

void PageView::zoom_by(double factor) {
    zoom_ = std::clamp(zoom_ * factor, 0.1, 4.0);
    canvas_->resize(static_cast<int>(image_.width() * zoom_),
                    static_cast<int>(image_.height() * zoom_));
    canvas_->update();
}

std::vector<ImageRect> PageView::outlined() const {
    std::vector<ImageRect> out;
    if (!selected_) return out;
    for (const PageBox& b : boxes_)
        if (b.det_id == *selected_ && b.rect.page_idx == page_) out.push_back(b.rect);
    return out;
}

// Tests all boxes of the page, not only the outlined ones. Where boxes overlap, the earliest in
// the list wins.
void PageView::click_at(const QPointF& at) {
    for (const PageBox& b : boxes_)
        if (b.rect.page_idx == page_ && at.x() >= b.rect.x0 && at.x() <= b.rect.x1 &&
            at.y() >= b.rect.y0 && at.y() <= b.rect.y1) {
            if (on_box_click) on_box_click(b.det_id);
            // Nothing may touch the loop after the callback, which is free to call set_boxes and
            // replace the vector being walked.
            return;
        }
}

void PageView::render() {
    // Cleared first, so a failed render leaves an empty pane instead of the previous page under
    // the new page number.
    image_ = QImage();
    if (reading_ && page_count() > 0) {
        try {
            image_ = render_saved_page(reading_->pdf_path, page_, dpi_, grayscale_, boxes_);
        } catch (const std::exception&) {
            // The pane stays empty; the saved document is checked on its own.
        }
    }
    page_label->setText(page_count() ? QString(" %1 / %2 ページ ").arg(page_ + 1).arg(page_count())
                                     : QString());
    fit_width_if_pending();
    prev_button->setEnabled(page_ > 0);
    next_button->setEnabled(page_ + 1 < page_count());
    // Needed when no fit took place. A null image has width and height 0, so the canvas shrinks to
    // nothing.
    canvas_->resize(static_cast<int>(image_.width() * zoom_),
                    static_cast<int>(image_.height() * zoom_));
    canvas_->update();
}

}  // namespace mireval
