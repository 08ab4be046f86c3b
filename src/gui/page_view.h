// The page view of a PDF or scanned input: one page at a time as the save
// will write it. The page is rendered by the PDF route's own renderer at the
// policy's resolution, and the black boxes are the route's own rectangles
// (_build_image_rects_for_span) over the same reading of the page (layout,
// then OCR of the pages without text), painted by the route's own painter,
// so the picture shown is the picture saved. What the reviewer has not had
// found — a value OCR garbled — is there to be seen on the page.
//
// Only the page on display is held as an image; zooming scales it. The boxes
// of the selected finding are outlined, and a click on a box selects its
// finding.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QImage>
#include <QScrollArea>

#include "log_fn.h"
#include "pdf_text.h"
#include "review_state.h"

class QLabel;
class QPushButton;

namespace mireval {

// The save route's reading of a document.
struct PageReading {
    std::string pdf_path;  // the PDF the route renders (a picture's wrapped PDF)
    std::u32string text;   // the analysis text the offsets count in
    TextBoxes boxes;
    std::vector<std::pair<double, double>> page_sizes;  // points
    std::shared_ptr<void> scratch;  // keeps a picture's wrapped PDF until the reading goes
};

// Reads `src` (a PDF or a picture) as the PDF route does; `ocr` as the
// policy's pdf.ocr. Throws DocumentError when the file cannot be read.
std::shared_ptr<PageReading> read_pages(const std::string& src, bool ocr, const LogFn& log = {});

struct PageBox {
    int det_id = 0;
    ImageRect rect;  // page-image pixels at the save's resolution
};

// The rectangles a save paints for the placed findings that mask.
std::vector<PageBox> page_boxes(const PageReading& reading, const PlacedText& placed, int dpi,
                                double pad_px);

// Page `page` of `pdf_path` as the save writes it: rendered at `dpi` and
// painted with `boxes` of that page. Throws DocumentError.
QImage render_saved_page(const std::string& pdf_path, int page, int dpi, bool grayscale,
                         const std::vector<PageBox>& boxes);

class PageCanvas;

class PageView : public QWidget {
    Q_OBJECT
  public:
    explicit PageView(QWidget* parent = nullptr);

    // A new document (null: none); shows its first page.
    void set_reading(std::shared_ptr<PageReading> reading, int dpi, bool grayscale);
    const PageReading* reading() const { return reading_.get(); }
    // The boxes the save will paint now; the page on display is painted anew.
    void set_boxes(std::vector<PageBox> boxes);
    // Outlines the boxes of `det_id` and shows the first page that has one.
    void set_selected(std::optional<int> det_id);
    void show_page(int page);
    int page() const { return page_; }
    int page_count() const;
    void zoom_by(double factor);
    double zoom() const { return zoom_; }
    // The page on display, as saved (at the save's resolution).
    const QImage& page_image() const { return image_; }
    // The boxes of the selected finding on the page on display.
    std::vector<ImageRect> outlined() const;
    // A click in a box on the page: its finding's id.
    std::function<void(int)> on_box_click;

    QPushButton* prev_button = nullptr;
    QPushButton* next_button = nullptr;
    QPushButton* zoom_in_button = nullptr;
    QPushButton* zoom_out_button = nullptr;
    QLabel* page_label = nullptr;

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    void fit_width_if_pending();
    void render();
    void bring_outlined_into_view();
    void click_at(const QPointF& image_point);
    friend class PageCanvas;

    std::shared_ptr<PageReading> reading_;
    int dpi_ = 200;
    bool grayscale_ = false;
    std::vector<PageBox> boxes_;
    std::optional<int> selected_;
    int page_ = 0;
    double zoom_ = 0.5;
    bool fit_pending_ = true;  // a new document starts at the pane's width
    QImage image_;
    QScrollArea* scroll_ = nullptr;
    PageCanvas* canvas_ = nullptr;
};

}  // namespace mireval
