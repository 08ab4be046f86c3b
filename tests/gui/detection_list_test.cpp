// The detection list: card texts, filters, view switch, search, scroll
// keeping, lazily built cards for long lists, and the links from a card to
// the panes.
#include "detection_list.h"

#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>

#include "gui_test_support.h"
#include "text/utf.h"
#include "text_panes.h"

namespace mireval {

using testing::GuiFixture;
using testing::load;
using testing::make_detection;

namespace {


// Takes the pointers that _filtered_detections returns and keeps their order, so a comparison with
// the result checks the sequence as well as the membership.
std::vector<int> ids(const std::vector<Detection*>& list) {
    std::vector<int> out;
    for (const auto* d : list) out.push_back(d->id);
    return out;
}

// The findings are located by searching this string, so their offsets follow when it is edited.
// Counted in code points, the company name fills 0 to 9, the person 24 to 28 and the phone number
// 31 to 43.
const std::u32string TEXT =
    U"株式会社テスト商事（以下「甲」という。）の担当は山田太郎、電話03-1111-2222、"
    U"登録番号T1234567890123、管理番号ABC-1。";

// Six findings, made with id 0 and expected under ids 1 to 6 once loaded. The numbers follow the
// order of this list, not the text: CUSTOM stands before ABC-1 in the text but is number 6. The
// last argument marks a finding for review, here the first, third and fifth.
std::vector<Detection> mixed_list() {
    // A phrase missing from TEXT makes find return npos, which this cast turns into -1, so the
    // phrases used below must stay present in TEXT.
    auto at = [](const std::u32string& s) { return static_cast<long long>(TEXT.find(s)); };
    std::vector<Detection> l;
    l.push_back(make_detection(0, "COMPANY", at(U"株式会社テスト商事"), at(U"（以下"), "株式会社テスト商事", true));
    l.push_back(make_detection(0, "PERSON", at(U"山田太郎"), at(U"山田太郎") + 4, "山田太郎", false));
    l.push_back(make_detection(0, "PHONE", at(U"03-1111"), at(U"03-1111") + 12, "03-1111-2222", true));
    l.push_back(make_detection(0, "INVOICE_NUMBER", at(U"T123"), at(U"T123") + 14, "T1234567890123", false));
    l.push_back(make_detection(0, "ID", at(U"ABC-1"), at(U"ABC-1") + 5, "ABC-1", true));
    Detection custom = make_detection(0, "CUSTOM", at(U"管理番号"), at(U"管理番号") + 4, "管理番号", false);
    custom.source = "forced";
    custom.reason = "forced:manual_add";
    l.push_back(custom);
    // Only the person gets a rule id and a description. The searches for 甲 and TANTO depend on no
    // other finding carrying these words.
    l[1].rule_id = "tanto_person";
    l[1].description = "担当者（甲）の氏名";
    return l;
}

}  // namespace

// Qt Test runs each private slot as a test of its own, and a slot ending in _data feeds rows to
// its namesake. The window tests share no state: each makes its own GuiFixture, calls bootstrap,
// and then builds MaskingApp from the fixture's options. The app is declared after the fixture and
// is therefore destroyed before it.
class DetectionListTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Pure text helpers, checked without a window. The type lookup ignores case, and an empty or
    // unknown type falls back to その他.
    void icons_stars_and_context() {
        QCOMPARE(_icon_for("person"), std::string("氏名"));
        QCOMPARE(_icon_for("ORG"), std::string("法人名"));
        QCOMPARE(_icon_for("SIGN_BLOCK"), std::string("署名欄"));
        QCOMPARE(_icon_for(""), std::string("その他"));
        QCOMPARE(_icon_for("WHATEVER"), std::string("その他"));
        // A missing, zero, negative or NaN score gives no stars at all, while a low but positive
        // one such as 0.1 still gives one. The full five are already reached at 0.9.
        const std::vector<std::pair<std::optional<double>, std::string>> stars = {
            {std::nullopt, ""}, {0.0, ""}, {-1.0, ""}, {std::nan(""), ""},
            {0.95, "★★★★★"}, {0.9, "★★★★★"}, {0.75, "★★★★☆"}, {0.6, "★★★☆☆"},
            {0.4, "★★☆☆☆"}, {0.1, "★☆☆☆☆"}};
        for (const auto& [score, expected] : stars) QCOMPARE(_score_stars(score), expected);

        const std::u32string t = U"0123456789";
        // The last argument is the number of characters kept on each side. An ellipsis appears
        // only where text was cut off: here nothing precedes the finding, so only the right side
        // has one.
        QCOMPARE(_context_preview(t, 0, 2, 3), std::u32string(U"「01」234…"));
        QCOMPARE(_context_preview(t, 8, 10, 3), std::u32string(U"…567「89」"));
        QCOMPARE(_context_preview(t, 4, 6, 3), std::u32string(U"…123「45」678…"));
        // An end beyond the text is cut back to its length: 4 to 99 becomes 4 to 10, and no
        // ellipsis follows.
        QCOMPARE(_context_preview(t, 4, 99, 3), std::u32string(U"…123「456789」"));
        // Line breaks become spaces, so the preview stays on one line.
        QCOMPARE(_context_preview(U"a\nb\nc", 2, 3, 5), std::u32string(U"a 「b」 c"));
        QVERIFY(_context_preview(t, 10, 12).empty());  // starts beyond the text
        QVERIFY(_context_preview(t, 5, 5).empty());
        QVERIFY(_context_preview(t, -1, 2).empty());
        QVERIFY(_context_preview(U"", 0, 1).empty());
        // A missing start counts as 0, unlike the negative start above, which gives an empty
        // preview.
        QCOMPARE(_context_preview(t, std::nullopt, 2, 3), std::u32string(U"「01」234…"));
    }

    // One finding is changed step by step, so each expectation builds on the fields set before it.
    void card_lines() {
        Detection d = make_detection(1, "PERSON", 0, 4, "山田太郎", true);
        d.score = 0.75;
        QCOMPARE(card_title_text(d), std::string("【氏名】 要確認  確度 0.75"));
        d.score = 0;
        d.is_review = false;
        // A score of 0 is shown as a dash instead of a number, and the review mark disappears with
        // its flag.
        QCOMPARE(card_title_text(d), std::string("【氏名】  -"));
        QCOMPARE(card_value_text(d), std::string("山田太郎"));
        d.mask_override = "甲の担当者";
        QCOMPARE(card_value_text(d), std::string("山田太郎 → 甲の担当者"));
        QCOMPARE(card_rule_text(d), std::string("自動検出"));
        d.rule_id = "tanto";
        d.description = "担当者の氏名";
        // The line shows the description, not the rule id "tanto". With source, rule id and
        // description all cleared, it is empty.
        QCOMPARE(card_rule_text(d), std::string("自動検出 • 担当者の氏名"));
        d.source.clear();
        d.rule_id.clear();
        d.description.clear();
        QCOMPARE(card_rule_text(d), std::string());
        QCOMPARE(card_context_text(d, U"山田太郎です"), std::string("前後文脈: 「山田太郎」です"));
        QCOMPARE(card_page_text(d, true), std::string());
        // Page indexes count from 0 and labels from 1, so index 2 reads p.3. The flag adds the
        // hint that a click opens the page.
        d.page_idx = 2;
        QCOMPARE(card_page_text(d, true), std::string("p.3  (クリックで該当ページを開く)"));
        QCOMPARE(card_page_text(d, false), std::string("p.3"));
    }

    void cards_show_their_optional_lines_only_when_present() {
        QFETCH(QString, font_file);
        const testing::ApplicationFont font(font_file);
        // QSKIP ends only the current data row, so the default font row still counts on a machine
        // without the other font.
        if (!font.loaded) QSKIP("the font is not installed");
        GuiFixture fx;
        fx.bootstrap();
        MaskingApp app(fx.options());
        app.resize(1280, 1400);  // room for the first cards
        app.show();
        // The geometry checks below need a window that is really on screen and laid out.
        QVERIFY(QTest::qWaitForWindowExposed(&app));
        // Set before loading, because finding 2 is not marked for review and would otherwise get
        // no card.
        app.show_review_only = false;
        auto list = mixed_list();
        // A card of four lines is measured before one of five (the page
        // line): each must still get the height of its own lines.
        list[0].rule_id = "party_head";
        // Index 0 is a real page and must show as p.1. A test of the index for truth would lose
        // this line.
        list[2].page_idx = 0;
        list[2].rule_id = "phone_regex";
        list[1].start = 1000;  // beyond the text: no context line
        list[1].end = 1004;
        load(app, TEXT, list);
        auto items = app.det_items();
        // Checked first because operator[] on this local copy of the map would insert a null card
        // for a missing id, and the lines below would dereference it.
        QVERIFY(items.count(1) && items.count(2) && items.count(3));
        // isHidden asks whether the label itself was hidden. isVisible would also be false for a
        // label whose parent is not shown.
        QVERIFY(items[1]->page_label->isHidden());
        QVERIFY(!items[3]->page_label->isHidden());
        QCOMPARE(items[3]->page_label->text(), QString("p.1  (クリックで該当ページを開く)"));
        QVERIFY(items[2]->page_label->isHidden());
        QVERIFY(items[2]->context_label->isHidden());
        QVERIFY(!items[1]->context_label->isHidden());
        QVERIFY(items[1]->context_label->text().startsWith("前後文脈: 「株式会社テスト商事」"));
        QCOMPARE(items[2]->rule_label->text(), QString("自動検出 • 担当者（甲）の氏名"));
        QCOMPARE(items[1]->action_buttons[0]->text(), QString("残す(今回)"));
        QCOMPARE(items[1]->action_buttons[1]->text(), QString("マスク（今回）"));
        QCOMPARE(items[1]->action_buttons[3]->text(), QString("常に社名としてマスク"));
        QVERIFY(items[1]->switch_button->isChecked());
        // Every line shows whole: none runs under the next, the last stays
        // above the buttons, and the card holds them all.
        QCoreApplication::processEvents();
        // The three cards with changed fields differ in their number of lines: card 1 has four,
        // card 2 has three and card 3 has five. A height carried over from another card would show
        // up here as an overlap or a clipped line.
        for (const auto& [id, item] : items) {
            std::vector<QWidget*> lines;
            for (QLabel* l : {item->title_label, item->value_label, item->rule_label,
                              item->context_label, item->page_label})
                if (!l->isHidden()) lines.push_back(l);
            // Maps a widget's rectangle into card coordinates, so that labels and buttons can be
            // compared even if they have different parents.
            const auto in_card = [&](QWidget* w) { return QRect(w->mapTo(item, QPoint(0, 0)), w->size()); };
            // QRect::bottom() is top + height - 1: a line at 10 with height 20 ends at 29, and the
            // next may start at 29 or later. Writing k + 1 on the left avoids size() - 1, which
            // would wrap around for an empty list.
            for (size_t k = 0; k + 1 < lines.size(); ++k)
                QVERIFY2(in_card(lines[k]).bottom() < in_card(lines[k + 1]).top() + 1, qPrintable(QString::number(id)));
            const QRect last = in_card(lines.back());
            const QRect button = in_card(item->action_buttons[0]);
            QVERIFY2(last.bottom() < button.top(), qPrintable(QString("%1: %2 / %3").arg(id).arg(last.bottom()).arg(button.top())));
            QVERIFY(button.bottom() < item->height());
            // A label squeezed by the layout can stay clear of its neighbours and still cut its
            // text, so the height is also held against the font.
            for (QWidget* line : lines)
                QVERIFY2(line->height() >= line->fontMetrics().height(),
                         qPrintable(QString("%1: %2 %3 < %4 (card %5)").arg(id).arg(line->objectName()).arg(line->height()).arg(line->fontMetrics().height()).arg(item->height())));
        }
    }
    void cards_show_their_optional_lines_only_when_present_data() {
        QTest::addColumn<QString>("font_file");
        QTest::newRow("default font") << QString();
        QTest::newRow("IPAex Gothic") << testing::DESKTOP_FONT_FILE;
    }

    // View, tick boxes and search are applied together, and a finding must pass all three to be
    // listed. The box click comes after the view switch, and the search text last.
    void filters_view_and_search() {
        QFETCH(bool, review_only);
        QFETCH(QString, query);
        QFETCH(bool, all_boxes);
        QFETCH(QList<int>, expected);
        GuiFixture fx;
        fx.bootstrap();
        MaskingApp app(fx.options());
        load(app, TEXT, mixed_list());
        app._change_view(review_only ? "要確認" : "全件");
        if (!all_boxes) app.filter_clear_button->click();
        app.search_entry->setText(query);
        // Typing reaches search_query through the entry's own signal, already trimmed.
        QCOMPARE(app.search_query, query.trimmed().toStdString());
        const auto got = ids(app._filtered_detections());
        QCOMPARE(QList<int>(got.begin(), got.end()), expected);
        // The empty label and the cards must agree with the filter: the label shows exactly when
        // no finding is left.
        QCOMPARE(app.list_view->showing_empty_label(), expected.isEmpty());
        QCOMPARE(static_cast<int>(app.list_view->items().size()), static_cast<int>(expected.size()));
    }
    void filters_view_and_search_data() {
        QTest::addColumn<bool>("review_only");
        QTest::addColumn<QString>("query");
        QTest::addColumn<bool>("all_boxes");
        QTest::addColumn<QList<int>>("expected");
        // 1 COMPANY(review) 2 PERSON 3 PHONE(review) 4 INVOICE_NUMBER 5 ID(review) 6 CUSTOM
        QTest::newRow("review view") << true << "" << true << QList<int>{1, 3, 5};
        QTest::newRow("all view") << false << "" << true << QList<int>{1, 2, 3, 4, 5, 6};
        // Every type has a box: nothing escapes a filter that is all unticked.
        QTest::newRow("all unticked shows nothing") << false << "" << false << QList<int>{};
        QTest::newRow("all unticked, review view") << true << "" << false << QList<int>{};
        QTest::newRow("type search, any case") << false << "company" << true << QList<int>{1};
        QTest::newRow("search trims") << false << "  Phone " << true << QList<int>{3};
        // 甲 also stands in the text right after the company name, yet only finding 2 matches. The
        // search does not look at the surrounding context.
        QTest::newRow("search the description") << false << "甲" << true << QList<int>{2};
        QTest::newRow("search the reason") << false << "manual_add" << true << QList<int>{6};
        QTest::newRow("search the rule id") << false << "TANTO" << true << QList<int>{2};
        QTest::newRow("search the text") << false << "t1234" << true << QList<int>{4};
        QTest::newRow("nothing matches") << false << "存在しない" << true << QList<int>{};
    }

    void one_tick_box_hides_its_type() {
        GuiFixture fx;
        fx.bootstrap();
        MaskingApp app(fx.options());
        load(app, TEXT, mixed_list());
        app._change_view("全件");
        app.filter_checks[0].second->setChecked(false);  // 氏名 / PERSON
        QVERIFY(!app.entity_filters["PERSON"]);
        const auto got = ids(app._filtered_detections());
        // The extra parentheses keep the commas inside the braces from being read as separate
        // macro arguments.
        QCOMPARE(got, (std::vector<int>{1, 3, 4, 5, 6}));
        app.filter_all_button->click();
        for (const auto& [type, box] : app.filter_checks) QVERIFY(box->isChecked());
        QCOMPARE(app._filtered_detections().size(), size_t(6));
    }

    void no_finding_on_display_shows_the_empty_label() {
        GuiFixture fx;
        fx.bootstrap();
        MaskingApp app(fx.options());
        app.show();
        QVERIFY(QTest::qWaitForWindowExposed(&app));
        // Refreshing before anything is loaded must give the label and no cards.
        app._refresh_list();
        QVERIFY(app.list_view->showing_empty_label());
        QVERIFY(app.det_items().empty());
        load(app, TEXT, mixed_list());
        QVERIFY(!app.list_view->showing_empty_label());
        QVERIFY(!app.det_items().empty());
    }

    void two_thousand_findings_build_only_the_cards_in_view() {
        GuiFixture fx;
        fx.bootstrap();
        MaskingApp app(fx.options());
        app.show();
        QVERIFY(QTest::qWaitForWindowExposed(&app));
        std::u32string text;
        std::vector<Detection> list;
        for (int i = 0; i < 2000; ++i) {
            // Taken before the line is appended, plus 3 for 担当：. Each line has 8 characters, so
            // the finding of round i starts at 8 * i + 3, for example 11 for the second.
            const auto start = static_cast<long long>(text.size()) + 3;
            text += U"担当：山田太郎\n";
            // Even rounds are marked for review, which gives the 1000 review spans expected at the
            // end.
            list.push_back(make_detection(0, "PERSON", start, start + 4, "山田太郎", i % 2 == 0));
        }
        load(app, text, list);
        app._change_view("全件");
        QCOMPARE(app._filtered_detections().size(), size_t(2000));
        // Kept as the baseline for the count after scrolling. The bound of 60 is far below 2000,
        // so building a card per finding fails clearly.
        const int built = app.list_view->card_widget_count();
        QVERIFY(built > 0);
        QVERIFY2(built < 60, qPrintable(QString::number(built)));
        QVERIFY(app.det_items().count(1));
        QVERIFY(!app.det_items().count(2000));

        // Scrolling to the end reuses the cards for the last findings.
        QScrollBar* bar = app.list_view->verticalScrollBar();
        bar->setValue(bar->maximum());
        QVERIFY(app.det_items().count(2000));
        QVERIFY(!app.det_items().count(1));
        // Cards must be reused rather than added on the way down; one more than at the top is
        // tolerated.
        QVERIFY2(app.list_view->card_widget_count() <= built + 1,
                 qPrintable(QString::number(app.list_view->card_widget_count())));
        // Every card on display shows its own finding.
        for (const auto& [id, card] : app.det_items()) QCOMPARE(card->detection()->id, id);

        // Rendering the panes with all of them switched on stays whole.
        QCOMPARE(app.masked_pane->id_spans().size(), size_t(2000));
        QCOMPARE(app.orig_pane->tag_ranges("mask_span_review").size(), size_t(1000));
    }

    void view_switch_resets_scroll_and_tick_boxes_keep_it() {
        GuiFixture fx;
        fx.bootstrap();
        MaskingApp app(fx.options());
        app.show();
        QVERIFY(QTest::qWaitForWindowExposed(&app));
        std::u32string text;
        std::vector<Detection> list;
        for (int i = 0; i < 300; ++i) {
            const auto start = static_cast<long long>(text.size());
            text += U"山田太郎、";
            // Each finding is marked for review, so both views list the same 300. The scroll bar
            // therefore returns to 0 through a reset and not because the list became shorter.
            list.push_back(make_detection(0, i % 3 ? "PERSON" : "EMAIL", start, start + 4, "山田太郎", true));
        }
        load(app, text, list);
        QScrollBar* bar = app.list_view->verticalScrollBar();
        // Without a scroll range, half of the maximum would be 0 and the reset checks below would
        // pass without proving anything.
        QVERIFY(bar->maximum() > 0);
        bar->setValue(bar->maximum() / 2);
        const double fraction = app.list_view->scroll_fraction();
        QVERIFY(fraction > 0.2);

        // A tick box that changes nothing on display keeps the place exactly.
        app.filter_checks[5].second->setChecked(false);  // FAX: none in the list
        QCOMPARE(app.list_view->scroll_fraction(), fraction);
        app.filter_checks[5].second->setChecked(true);
        QCOMPARE(app.list_view->scroll_fraction(), fraction);

        app._change_view("全件");
        QCOMPARE(bar->value(), 0);
        bar->setValue(bar->maximum() / 2);
        app._change_view("要確認");
        QCOMPARE(bar->value(), 0);
        bar->setValue(bar->maximum() / 2);
        // Each of the 300 findings contains 山田, so the result is unchanged, and still a new search
        // starts at the top.
        app.search_entry->setText("山田");
        QCOMPARE(bar->value(), 0);
    }

    void card_click_selects_and_hover_links_the_masked_pane() {
        GuiFixture fx;
        fx.bootstrap();
        MaskingApp app(fx.options());
        app.show();
        QVERIFY(QTest::qWaitForWindowExposed(&app));
        load(app, TEXT, mixed_list());  // review view: 1, 3, 5
        DetectionListItem* card = app.det_items().at(3);
        // The click lands on a child label, and must still count as a click on the card.
        QTest::mouseClick(card->title_label, Qt::LeftButton);
        QVERIFY(card->highlighted());
        // The masked pane has its own offsets, so the range is asked for by id. The original pane
        // is compared with the finding's own start and end instead.
        const auto r = app.masked_pane->id_range(3);
        QVERIFY(r.has_value());
        QCOMPARE(app.masked_pane->tag_ranges("mask_span_selected"), (std::vector<CpRange>{*r}));
        QCOMPARE(app.masked_pane->tag_ranges("highlight"), (std::vector<CpRange>{*r}));
        QCOMPARE(app.orig_pane->tag_ranges("selected"),
                 (std::vector<CpRange>{{app.detections[2].start, app.detections[2].end}}));
        // A card click chooses the finding for Delete and Enter, and the
        // list takes the keyboard focus so that they reach it.
        QCOMPARE(app.selected_det_id, std::optional<int>(3));
        QTest::keyClick(app.list_view, Qt::Key_Delete);
        QVERIFY(!app.detections[2].enabled);
        // The order matters: the shortcut is logged first, then the decision it led to.
        QCOMPARE(testing::audit_actions(app.audit_path),
                 (std::vector<std::string>{"shortcut_delete", "KEEP_ONCE"}));

        // Leaving clears the hover highlight in the list and the pane together. The following
        // hover on finding 1 must then light up that finding alone.
        app._leave_all();
        QVERIFY(!card->highlighted());
        QVERIFY(app.masked_pane->tag_ranges("highlight").empty());
        app._hover_from_list(1);
        QVERIFY(app.det_items().at(1)->highlighted());
        QCOMPARE(app.masked_pane->tag_ranges("highlight"),
                 (std::vector<CpRange>{*app.masked_pane->id_range(1)}));
    }

    void switching_a_card_off_updates_the_preview() {
        GuiFixture fx;
        fx.bootstrap();
        MaskingApp app(fx.options());
        load(app, TEXT, mixed_list());
        DetectionListItem* card = app.det_items().at(1);
        QVERIFY(app.masked_pane->id_range(1).has_value());
        // Switching off removes the masked span, puts the original company name back at the start
        // of the preview, and yields one keep span for the run.
        card->switch_button->click();
        QVERIFY(!app.detections[0].enabled);
        QVERIFY(!app.masked_pane->id_range(1).has_value());
        QVERIFY(to_qstring(app.masked_pane->content()).startsWith("株式会社テスト商事（以下"));
        const auto o = _collect_runtime_overrides(app.detections);
        QCOMPARE(o.keep_spans.size(), size_t(1));
    }

    void each_card_button_reaches_its_decision() {
        GuiFixture fx;
        fx.bootstrap();
        MaskingApp app(fx.options());
        load(app, TEXT, mixed_list());
        // The card is looked up again by id before each click, so no pointer is held across a list
        // refresh that a click may cause.
        const auto card = [&] { return app.det_items().at(1); };
        // The clicks are ordered so that the enabled state flips: off, on, still on after the
        // company button, off, and on again through the edit. A button that does nothing would
        // leave a wrong state behind at most of these steps.
        card()->action_buttons[0]->click();  // 残す(今回)
        QVERIFY(!app.detections[0].enabled);
        card()->action_buttons[1]->click();  // 消す(今回)
        QVERIFY(app.detections[0].enabled);
        QCOMPARE(app.detections[0].source, std::string("forced"));
        card()->action_buttons[3]->click();  // 常にCO.マスク
        QCOMPARE(app.detections[0].entity_type, std::string("COMPANY"));
        card()->action_buttons[2]->click();  // 常に残す
        QVERIFY(!app.detections[0].enabled);
        // The answer must be queued before the click, since the edit button asks for its text
        // while the click is being handled.
        fx.input_answers = {QString("甲社")};
        card()->edit_button->click();
        QCOMPARE(app.detections[0].mask_override, std::optional<std::string>("甲社"));
        QVERIFY(app.detections[0].enabled);
        // The other findings are untouched.
        const auto others = mixed_list();
        // Starts at 1 because the first finding is the one changed. A fresh mixed_list serves as
        // the untouched reference.
        for (size_t i = 1; i < others.size(); ++i) {
            QCOMPARE(app.detections[i].enabled, others[i].enabled);
            QCOMPARE(app.detections[i].source, others[i].source);
        }
    }
};

}  // namespace mireval

// QTEST_MAIN supplies main with the QApplication that widgets need. The moc include after it is
// required because the Q_OBJECT class is defined in a source file, not in a header.
QTEST_MAIN(mireval::DetectionListTest)
#include "detection_list_test.moc"
