// The page view of a PDF input shows the page as the save writes it: its
// picture matches the saved PDF's pixels, the selected finding's boxes are
// outlined, and a click on a box selects the finding's card.
#include "page_view.h"

#include <filesystem>

#include <QPushButton>
#include <QStackedWidget>

#include "detection_list.h"
#include "gui_test_support.h"
#include "save_worker.h"
#include "text_panes.h"
#include "text/utf.h"

#include "pdf/pdf_fixtures.h"

namespace mireval {

namespace fs = std::filesystem;
using testing::GuiFixture;

namespace {

// The PDF fixtures make their own application unless one is lent to them.
struct LendApplication {
    LendApplication() {
        testpdf::gui_app().reset(static_cast<QGuiApplication*>(QCoreApplication::instance()));
    }
    ~LendApplication() { (void)testpdf::gui_app().release(); }
};

constexpr int DPI = 100;

std::string write_contract_pdf(GuiFixture& fx) {
    const fs::path path = fs::path(fx.dir.path().toStdString()) / "c.pdf";
    LendApplication lend;
    testpdf::write_text_pdf(path, {{{"業務委託契約書", 72, 100, 16},
                                    {"甲の担当：山田太郎", 72, 140},
                                    {"乙の担当：鈴木一郎", 72, 170},
                                    {"電話：03-1234-5678", 72, 200}}});
    return path.string();
}

int gray(const QImage& image, int x, int y) { return qGray(image.pixel(x, y)); }

// Mean absolute difference of two pictures of the same size, in gray levels.
double mean_difference(const QImage& a, const QImage& b) {
    double sum = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) sum += std::abs(gray(a, x, y) - gray(b, x, y));
    return sum / (static_cast<double>(a.width()) * a.height());
}

Detection* by_text(MaskingApp& app, const std::string& original) {
    for (auto& d : app.detections)
        if (d.original == original) return &d;
    return nullptr;
}

// The saved page and the page view agree pixel for pixel up to the JPEG
// coding of the saved one, and every box the view paints is black in both.
void expect_view_matches_saved(MaskingApp& app, const std::string& saved) {
    const QImage shown = app.page_view->page_image();
    const QImage written = render_saved_page(saved, 0, DPI, false, {});
    QCOMPARE(shown.size(), written.size());
    const double diff = mean_difference(shown, written);
    QVERIFY2(diff < 3.0, qPrintable(QString::number(diff)));
    const PlacedText placed = place_findings(app.original_text, app.detections, app.use_blackout);
    const auto boxes = page_boxes(*app.page_reading, placed, DPI, 1.0);
    QVERIFY(!boxes.empty());
    for (const PageBox& b : boxes) {
        const int x = static_cast<int>((b.rect.x0 + b.rect.x1) / 2);
        const int y = static_cast<int>((b.rect.y0 + b.rect.y1) / 2);
        QVERIFY(gray(shown, x, y) < 40);
        QVERIFY(gray(written, x, y) < 60);
    }
}

}  // namespace

class PageViewTest : public QObject {
    Q_OBJECT
  private Q_SLOTS:
    void the_page_view_shows_what_the_save_writes_and_links_boxes_to_cards() {
        GuiFixture fx;
        fx.bootstrap();
        MaskingApp app(fx.options());
        app.engine->policy["pdf"]["dpi"] = DPI;
        app.resize(1280, 720);
        app.show();
        QVERIFY(QTest::qWaitForWindowExposed(&app));
        app._open_path(write_contract_pdf(fx));
        WAIT_FOR_ENGINE(app);
        QTRY_VERIFY(app.page_reading != nullptr);
        QCOMPARE(app.masked_stack->currentWidget(), static_cast<QWidget*>(app.page_view));
        QCOMPARE(app.page_view->page_count(), 1);
        Detection* yamada = by_text(app, "山田太郎");
        QVERIFY(yamada);
        const int yamada_id = yamada->id;

        // The selected card's boxes are outlined.
        app._select_detection(yamada_id);
        const auto outlined = app.page_view->outlined();
        QVERIFY(!outlined.empty());
        // A click on a box selects its card.
        app._select_detection(by_text(app, "鈴木一郎")->id);
        const double z = app.page_view->zoom();
        const QPoint at(static_cast<int>((outlined[0].x0 + outlined[0].x1) / 2 * z),
                        static_cast<int>((outlined[0].y0 + outlined[0].y1) / 2 * z));
        QWidget* canvas = app.page_view->findChild<QWidget*>("pageCanvas");
        QVERIFY(canvas);
        QTest::mouseClick(canvas, Qt::LeftButton, Qt::NoModifier, at);
        QCOMPARE(app.list_view->selected_id(), std::optional<int>(yamada_id));

        fx.answer("PDF出力に関する仕様", true);
        const std::string s = (fs::path(fx.dir.path().toStdString()) / "masked_c.pdf").string();
        fx.save_answer = QString::fromStdString(s);
        app._save();
        WAIT_FOR_ENGINE(app);
        QTRY_COMPARE(fx.count_boxes("確定保存完了"), 1);
        expect_view_matches_saved(app, s);

        // A decision repaints the page: the name kept has no box any more,
        // in the view as in the next saved file.
        const QImage before = app.page_view->page_image();
        app._on_detection_action(*by_text(app, "山田太郎"), "KEEP_ONCE");
        QVERIFY(app.page_view->page_image() != before);
        app._select_detection(yamada_id);
        QVERIFY(app.page_view->outlined().empty());
        app._save();
        WAIT_FOR_ENGINE(app);
        QTRY_COMPARE(fx.count_boxes("確定保存完了"), 2);
        expect_view_matches_saved(app, s);

        // Zoom scales the picture, not the page that is saved.
        const QSize size = app.page_view->page_image().size();
        app.page_view->zoom_in_button->click();
        QVERIFY(app.page_view->zoom() > z);
        QCOMPARE(app.page_view->page_image().size(), size);
        // And the text is one click away.
        app.page_toggle_button->click();
        QCOMPARE(app.masked_stack->currentWidget(), static_cast<QWidget*>(app.masked_pane));
    }
};

}  // namespace mireval

QTEST_MAIN(mireval::PageViewTest)
#include "page_view_test.moc"
