// The text panes: the preview's replacement rule, the rendering of both
// panes with their tags, code-point positions around characters outside the
// BMP, hover and click links both ways, synchronised scrolling and the page
// jump.
#include "text_panes.h"

#include <fstream>
#include <memory>

#include <QMenu>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>

#include "audit_log.h"
#include "detection_list.h"
#include "gui_test_support.h"
#include "text/utf.h"

namespace mireval {

using testing::GuiFixture;
using testing::load;
using testing::make_detection;

namespace {


// Asks at the position after the character, converted from cp + 1 so that a surrogate pair is
// passed as a whole. For 𠮷 at code point 0 that is UTF-16 position 2, not 1, which would fall
// between its halves.
QTextCharFormat format_at(TextPane* pane, long long cp) {
    QTextCursor c(pane->document());
    c.setPosition(pane->positions().to_utf16(cp + 1));
    return c.charFormat();  // the format of the character before the cursor
}

// Ranges include their start and exclude their end: {10, 18} gives the 8 characters 10 to 17.
std::u32string slice(const std::u32string& s, CpRange r) { return s.substr(r.start, r.end - r.start); }

// The middle of the character, in the coordinates of the pane's viewport, which is where the tests
// send their mouse events. A point on the edge could be taken for the neighbouring character.
QPoint centre_of(TextPane* pane, long long cp) { return pane->char_rect(cp).center(); }

// The log holds one JSON object per line, and blank lines are skipped. A file that cannot be
// opened gives an empty list, so tests check for that before using back().
std::vector<json> audit_records(const std::string& path) {
    std::vector<json> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(json::parse(line));
    return out;
}

}  // namespace

class TextPanesTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void code_point_map_round_trips() {
        // Six code points in nine UTF-16 units, as each of the three characters outside the BMP
        // takes two. Two of them stand side by side to show that the extra units add up.
        const std::u32string text = U"a𠮷b😀😀c";
        const CodePointMap map(text);
        QCOMPARE(to_qstring(text).size(), qsizetype(9));
        // code point -> UTF-16
        const std::vector<int> u16 = {0, 1, 3, 4, 6, 8, 9};
        // The loop includes 6, one past the last character, because a finding that runs to the end
        // of the text needs that position as its end.
        for (long long cp = 0; cp <= 6; ++cp) QCOMPARE(map.to_utf16(cp), u16[cp]);
        for (long long cp = 0; cp <= 6; ++cp) QCOMPARE(map.to_code_point(u16[cp]), cp);
        // Between the halves of a pair: that pair's code point.
        QCOMPARE(map.to_code_point(2), 1LL);
        // Units 4 and 5 are the first 😀, which is code point 3.
        QCOMPARE(map.to_code_point(5), 3LL);
        // Clamped at both ends.
        QCOMPARE(map.to_utf16(-3), 0);
        QCOMPARE(map.to_utf16(99), 9);
        QCOMPARE(map.to_code_point(99), 6LL);
        // Without characters outside the BMP both kinds of position are the same number.
        const CodePointMap plain(U"abc");
        QCOMPARE(plain.to_utf16(2), 2);
        QCOMPARE(plain.to_code_point(2), 2LL);
    }

    // Runs once for every row of the data function below, which Qt Test pairs with it by the _data
    // suffix.
    void replacement_rule() {
        QFETCH(QString, type);
        QFETCH(QString, original);
        QFETCH(QString, custom);
        QFETCH(bool, black);
        QFETCH(QString, expected);
        Detection d = make_detection(1, type.toStdString(), 0, 1, original.toStdString());
        // A null string means that no override is set, which is different from an override that is
        // empty. The rows without one therefore pass QString().
        if (!custom.isNull()) d.mask_override = custom.toStdString();
        QCOMPARE(to_qstring(_replacement_for(d, black)), expected);
    }
    void replacement_rule_data() {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("original");
        QTest::addColumn<QString>("custom");
        QTest::addColumn<bool>("black");
        QTest::addColumn<QString>("expected");
        QTest::newRow("label") << "PERSON" << "山田太郎" << QString() << false << "[PERSON]";
        // Black mode draws one box per character but at least three, so a name of two characters
        // does not show its length.
        QTest::newRow("two characters, black: three boxes") << "PERSON" << "山田" << QString() << true << "■■■";
        QTest::newRow("five characters, black: five boxes") << "PERSON" << "山田太郎様" << QString() << true << "■■■■■";
        // Counted in code points: 𠮷田太郎 has five UTF-16 units but gives four boxes.
        QTest::newRow("astral counts once") << "PERSON" << "𠮷田太郎" << QString() << true << "■■■■";
        QTest::newRow("custom in label mode") << "COMPANY" << "株式会社テスト" << "甲社" << false << "甲社";
        // The override 甲社 would give three boxes; the seven expected here come from the seven
        // characters of the original.
        QTest::newRow("custom ignored in black mode") << "COMPANY" << "株式会社テスト" << "甲社" << true << "■■■■■■■";
    }

    void overlapping_findings_show_only_the_first() {
        GuiFixture fx;
        fx.bootstrap();
        MaskingApp app(fx.options());
        std::u32string text;
        for (int i = 0; i < 40; ++i) text += static_cast<char32_t>(U'a' + i % 26);
        // The findings cover 10 to 20 and 15 to 25. The one that starts first is rendered, and the
        // other gets no range in either pane. Both are made with id 0; after loading they are
        // addressed as 1 and 2.
        load(app, text, {make_detection(0, "PERSON", 10, 20, "x"), make_detection(0, "EMAIL", 15, 25, "y")});
        const std::u32string expected = text.substr(0, 10) + U"[PERSON]" + text.substr(20);
        QCOMPARE(app.masked_pane->content(), expected);
        QCOMPARE(app.orig_pane->content(), text);
        QVERIFY(app.masked_pane->id_range(1).has_value());
        QVERIFY(!app.masked_pane->id_range(2).has_value());
        QVERIFY(!app.orig_pane->id_range(2).has_value());
        // Positions in the masked pane are its own: the label of 8 characters fills 10 to 18 where
        // the original has 10 to 20. The two panes also use different tag names, det_ and o_det_,
        // for the same finding.
        QCOMPARE(app.masked_pane->tag_ranges("det_1"), (std::vector<CpRange>{{10, 18}}));
        QVERIFY(app.masked_pane->tag_ranges("det_2").empty());
        QVERIFY(app.orig_pane->tag_ranges("o_det_2").empty());
        QCOMPARE(app.orig_pane->tag_ranges("mask_span_normal"), (std::vector<CpRange>{{10, 20}}));
        // Operations on the hidden finding leave the masked pane alone.
        app._on_orig_span_enter(2);
        QVERIFY(app.masked_pane->tag_ranges("mask_span_hover").empty());
        app._select_detection(2);
        QVERIFY(app.masked_pane->tag_ranges("mask_span_selected").empty());
    }

    // A new content that differs from the pane's in one stretch is put in
    // place by replacing that stretch and restyling what changed; the pane
    // then shows exactly what a pane given the new content afresh shows:
    // the same text, line by line, and the same format on every character.
    void content_updated_in_place_equals_content_set_afresh() {
        using SR = TextPane::StyledRange;
        // The long common tail makes the changed stretch a small part of the text. The case where
        // the filler changes too covers the opposite, a text with almost nothing left in common.
        const std::u32string filler(300, U'あ');
        const std::u32string tail = U"。以下余白" + filler;
        // Each case gives a text and its tinted ranges before and after, in code points of the
        // text they belong to.
        struct Case {
            const char* what;
            std::u32string before;
            std::vector<SR> before_styled;
            std::u32string after;
            std::vector<SR> after_styled;
            long long untouched;  // a position before the change, -1: laid out anew
        };
        // The ranges have to follow a change in length. When the first [PERSON] shrinks to 山田, 8
        // characters become 2, so the later tint moves back by 6, from 14 to 8. Other cases cover
        // tints across the changed stretch, changes at either end, added and removed line breaks,
        // and empty texts.
        const Case cases[] = {
            {"a range loses its tint", U"甲は山田太郎、乙は鈴木一郎" + tail, {{2, 6, "a"}, {9, 13, "b"}},
             U"甲は山田太郎、乙は鈴木一郎" + tail, {{9, 13, "b"}}, 1},
            {"a range gains its tint", U"甲は山田太郎、乙は鈴木一郎" + tail, {{9, 13, "b"}},
             U"甲は山田太郎、乙は鈴木一郎" + tail, {{2, 6, "a"}, {9, 13, "b"}}, 1},
            {"a range changes its tint", U"甲は山田太郎、乙は鈴木一郎" + tail, {{2, 6, "a"}},
             U"甲は山田太郎、乙は鈴木一郎" + tail, {{2, 6, "b"}}, 1},
            {"a replacement becomes shorter, the tint after it moves",
             U"甲は[PERSON]、乙は[PERSON]" + tail, {{0, 1, "a"}, {14, 22, "b"}},
             U"甲は山田、乙は[PERSON]" + tail, {{0, 1, "a"}, {8, 16, "b"}}, 1},
            {"a replacement becomes longer", U"甲は山田、乙は鈴木" + tail, {{7, 9, "b"}},
             U"甲は[PERSON_01]、乙は鈴木" + tail, {{2, 13, "a"}, {16, 18, "b"}}, 1},
            {"characters outside the BMP before the change", U"𠮷野家の𠮷田と山田" + tail,
             {{4, 7, "a"}}, U"𠮷野家の[PERSON]と山田" + tail, {{4, 12, "a"}, {13, 15, "b"}}, 2},
            {"a tint over the changed stretch", U"甲乙丙丁戊己庚辛壬癸" + tail, {{2, 8, "a"}},
             U"甲乙丙丁XYZ己庚辛壬癸" + tail, {{2, 10, "a"}}, 1},
            {"a tint cut by the changed stretch keeps its ends", U"甲乙丙丁戊己庚辛壬癸" + tail,
             {{2, 8, "a"}}, U"甲乙丙丁ZZZZ己庚辛壬癸" + tail, {{2, 4, "a"}, {8, 11, "a"}}, 1},
            {"the change at the very start", U"山田は" + tail, {{0, 2, "a"}}, U"[PERSON]は" + tail,
             {{0, 8, "a"}}, -1},
            {"the change at the very end", tail + U"山田", {}, tail + U"[PERSON]",
             {{static_cast<long long>(tail.size()), static_cast<long long>(tail.size()) + 8, "b"}}, 5},
            {"line breaks inside the changed stretch", U"第1条\n山田\n第2条" + tail, {},
             U"第1条\n山\n田\n\n第2条" + tail, {{4, 7, "a"}}, 2},
            {"a line break taken out", U"第1条\n山田\n第2条" + tail, {{4, 6, "a"}},
             U"第1条\n山田第2条" + tail, {{4, 6, "b"}}, 2},
            {"a text changed throughout is laid out anew", U"甲は山田" + filler, {{2, 4, "a"}},
             U"乙は鈴木" + std::u32string(300, U'い'), {{2, 4, "b"}}, -1},
            {"CR line breaks are laid out anew", U"甲\r\n山田\r\n" + tail, {},
             U"甲\r\n[PERSON]\r\n" + tail, {{3, 11, "a"}}, -1},
            {"to an empty text", U"甲は山田", {{2, 4, "a"}}, U"", {}, -1},
            {"from an empty text", U"", {}, U"甲は山田", {{2, 4, "a"}}, -1},
        };
        // Both tags underline and differ in background alone, so a range that keeps the wrong tint
        // shows up in the colour and a range that loses its tint shows up in both. The equal size
        // gives both panes the same layout. The pane has no parent, so the caller owns it.
        const auto make_pane = [] {
            auto* pane = new TextPane("o_det_");
            QTextCharFormat a, b;
            a.setFontUnderline(true);
            a.setBackground(QColor("#fff8cc"));
            b.setFontUnderline(true);
            b.setBackground(QColor("#fff1f1"));
            pane->tag_configure("a", a, true);
            pane->tag_configure("b", b, true);
            pane->resize(400, 300);
            return pane;
        };
        for (const Case& c : cases) {
            // One pane goes from the old content to the new, while the other is given the new
            // content straight away and serves as the expected result.
            const std::unique_ptr<TextPane> updated(make_pane()), afresh(make_pane());
            updated->set_content(c.before, c.before_styled, {});
            // A QTextCursor is moved along by edits before it or around it. Placed ahead of the
            // change, it keeps its position if just the changed stretch is replaced, but not if
            // the whole text is, which the last check of the loop uses to tell the two ways apart.
            QTextCursor mark(updated->document());
            if (c.untouched >= 0) mark.setPosition(updated->positions().to_utf16(c.untouched));
            // The third argument ties character 0 to id 7. Both panes get it, so the lookup below
            // shows that an update in place also takes over the new ids.
            updated->set_content(c.after, c.after_styled, {{0, 1, 7}});
            afresh->set_content(c.after, c.after_styled, {{0, 1, 7}});

            QVERIFY2(updated->toPlainText() == afresh->toPlainText(), c.what);
            // Equal plain text is not enough: the division into paragraphs has to match too, which
            // matters for the cases that add or remove line breaks.
            QCOMPARE(updated->document()->blockCount(), afresh->document()->blockCount());
            QVERIFY2(updated->content() == c.after, c.what);
            for (const char* tag : {"a", "b"})
                QVERIFY2(updated->tag_ranges(tag) == afresh->tag_ranges(tag), c.what);
            QCOMPARE(updated->id_at(0), std::optional<int>(7));
            // characterCount includes the closing paragraph separator, so it is left out; for an
            // empty text the loop does not run. The cursors stand at i + 1 because charFormat
            // describes the character before them.
            for (int i = 0; i < afresh->document()->characterCount() - 1; ++i) {
                QTextCursor u(updated->document()), f(afresh->document());
                u.setPosition(i + 1);
                f.setPosition(i + 1);
                const QTextCharFormat fu = u.charFormat(), ff = f.charFormat();
                QVERIFY2(fu.fontUnderline() == ff.fontUnderline() && fu.background() == ff.background(),
                         qPrintable(QString("%1: UTF-16 position %2").arg(c.what).arg(i)));
            }
            // An edit in place could leave the cursor or a selection where the change was. The
            // reader should find the pane as if it had been filled anew, with the cursor at the
            // start.
            QCOMPARE(updated->textCursor().position(), 0);
            QVERIFY(!updated->textCursor().hasSelection());
            // The stretch before the change was never replaced.
            if (c.untouched >= 0)
                QVERIFY2(mark.position() == updated->positions().to_utf16(c.untouched), c.what);
        }
    }

    void review_and_normal_tints_in_the_original_pane() {
        GuiFixture fx;
        fx.bootstrap();
        MaskingApp app(fx.options());
        // The last argument flags a finding for review: the first, at 2 to 6, is not flagged and
        // the second, at 9 to 13, is. Their tints differ in background while both are underlined.
        // Position 7 lies between them and must stay plain.
        load(app, U"甲は山田太郎、乙は鈴木一郎。",
             {make_detection(0, "PERSON", 2, 6, "山田太郎", false),
              make_detection(0, "PERSON", 9, 13, "鈴木一郎", true)});
        const QTextCharFormat normal = format_at(app.orig_pane, 3);
        QVERIFY(normal.fontUnderline());
        QCOMPARE(normal.background().color(), QColor("#fff8cc"));
        const QTextCharFormat review = format_at(app.orig_pane, 10);
        QVERIFY(review.fontUnderline());
        QCOMPARE(review.background().color(), QColor("#fff1f1"));
        const QTextCharFormat plain = format_at(app.orig_pane, 7);
        QVERIFY(!plain.fontUnderline());
        QCOMPARE(app.masked_pane->content(), std::u32string(U"甲は[PERSON]、乙は[PERSON]。"));
        // Switched off: no tint, no replacement.
        app.detections[1].enabled = false;
        // The flag was changed directly on the finding, so the panes have to be told to render
        // again.
        app._toggle_changed();
        QVERIFY(!format_at(app.orig_pane, 10).fontUnderline());
        QCOMPARE(app.masked_pane->content(), std::u32string(U"甲は[PERSON]、乙は鈴木一郎。"));

        // A selection left inside a tinted finding (as a manual addition
        // leaves it) does not tint the whole pane on the next render.
        QTextCursor c(app.orig_pane->document());
        // Selects 3 to 5, inside the first finding at 2 to 6. The text has no characters outside
        // the BMP, so the numbers serve as cursor positions as they are.
        c.setPosition(3);
        c.setPosition(5, QTextCursor::KeepAnchor);
        app.orig_pane->setTextCursor(c);
        // Adds 鈴木 at 9 to 11, part of the finding that was switched off. The first two characters
        // get a tint again, while 12, the end of the longer name, has to remain plain.
        app._quick_add_with_range(9, 11, "鈴木", "PERSON");
        for (int at : {0, 7, 12}) {
            const QTextCharFormat f = format_at(app.orig_pane, at);
            // NoBrush means that no background is set at all, which is stricter than a background
            // that happens to look white.
            QVERIFY2(!f.fontUnderline() && f.background().style() == Qt::NoBrush,
                     qPrintable(QString::number(at)));
        }
        QVERIFY(format_at(app.orig_pane, 3).fontUnderline());
        QVERIFY(format_at(app.orig_pane, 10).fontUnderline());
    }

    void characters_outside_the_bmp_never_shift_findings() {
        GuiFixture fx;
        fx.bootstrap();
        MaskingApp app(fx.options());
        app.show();
        QVERIFY(QTest::qWaitForWindowExposed(&app));
        // 𠮷 and 😀 each take two UTF-16 units but are one code point.
        const std::u32string text = U"𠮷野家😀の担当は山田太郎です。𠮷田花子も。";
        // Found by searching the code-point string, so the result is already in the unit that
        // findings use: 8 for 山田太郎 and 15 for 𠮷田花子.
        const auto a = static_cast<long long>(text.find(U"山田太郎"));
        const auto b = static_cast<long long>(text.find(U"𠮷田花子"));
        QCOMPARE(a, 8LL);
        load(app, text, {make_detection(0, "PERSON", a, a + 4, "山田太郎", true),
                         make_detection(0, "PERSON", b, b + 4, "𠮷田花子", false)});

        // The tinted characters are exactly the finding's.
        for (long long cp = 0; cp < static_cast<long long>(text.size()); ++cp) {
            // Checks every character of the text, so a tint that slipped by one would fail at both
            // ends: at the character it left out and at the one it took in.
            const bool inside = (cp >= a && cp < a + 4) || (cp >= b && cp < b + 4);
            QCOMPARE(format_at(app.orig_pane, cp).fontUnderline(), inside);
        }
        QTextCursor sel(app.orig_pane->document());
        sel.setPosition(app.orig_pane->positions().to_utf16(a));
        sel.setPosition(app.orig_pane->positions().to_utf16(a + 4), QTextCursor::KeepAnchor);
        QCOMPARE(sel.selectedText(), QString("山田太郎"));

        // Pane positions read back as code-point offsets.
        const int u16 = to_qstring(text).indexOf("山田太郎");
        QCOMPARE(u16, 10);
        QCOMPARE(app._offset_from_index(u16), a);
        QCOMPARE(app._offset_from_index(u16 + 4), a + 4);
        // Begins right after 𠮷, the first character of the second finding. Its two units put 田 at
        // UTF-16 position 19, which has to come back as 16.
        QCOMPARE(app._offset_from_index(to_qstring(text).indexOf("田花子")), b + 1);

        // Masked pane: one replacement range per finding, on the right text.
        const std::u32string masked = app.masked_pane->content();
        QCOMPARE(masked, std::u32string(U"𠮷野家😀の担当は[PERSON]です。[PERSON]も。"));
        QCOMPARE(slice(masked, *app.masked_pane->id_range(1)), std::u32string(U"[PERSON]"));
        QCOMPARE(slice(masked, *app.masked_pane->id_range(2)), std::u32string(U"[PERSON]"));
        // The text before the first replacement is the same in both panes, so its start is 8 in
        // each.
        QCOMPARE(app.masked_pane->id_range(1)->start, 8LL);

        // The character under the pointer is the finding's.
        QCOMPARE(app.orig_pane->index_at(centre_of(app.orig_pane, a + 1)), a + 1);
        QCOMPARE(app.orig_pane->id_at(app.orig_pane->index_at(centre_of(app.orig_pane, a + 1))),
                 std::optional<int>(1));
        // Pointing at the middle of 𠮷 must give the whole character and not a position inside its
        // pair.
        QCOMPARE(app.orig_pane->index_at(centre_of(app.orig_pane, b)), b);
    }

    void pointer_links_both_panes_and_the_card() {
        GuiFixture fx;
        fx.bootstrap();
        MaskingApp app(fx.options());
        app.show();
        QVERIFY(QTest::qWaitForWindowExposed(&app));
        // Both findings need a card in the list, as the test looks at the highlight of each.
        app.show_review_only = false;
        const std::u32string text = U"甲の担当は山田太郎、乙の担当は鈴木一郎です。";
        load(app, text, {make_detection(0, "PERSON", 5, 9, "山田太郎"),
                         make_detection(0, "PERSON", 15, 19, "鈴木一郎")});
        // In a scrolling Qt text widget the viewport receives the mouse events, so they are sent
        // there and not to the pane itself.
        QWidget* ov = app.orig_pane->viewport();
        QWidget* mv = app.masked_pane->viewport();

        // Original → masked: the replacement gets the hover tint.
        QTest::mouseMove(ov, centre_of(app.orig_pane, 16));
        // The tint follows once the move has been handled by the event loop, so the check is
        // repeated until it holds. Position 16 lies in the second finding, at 15 to 19.
        QTRY_COMPARE(app.masked_pane->tag_ranges("mask_span_hover"),
                     (std::vector<CpRange>{*app.masked_pane->id_range(2)}));
        // Position 1 is plain text, so leaving the finding has to take the tint away again.
        QTest::mouseMove(ov, centre_of(app.orig_pane, 1));
        QTRY_VERIFY(app.masked_pane->tag_ranges("mask_span_hover").empty());

        // Masked → card: the replacement is underlined and its card lit.
        const auto r1 = *app.masked_pane->id_range(1);
        // Two characters into the label, well inside its range. The card of the other finding has
        // to stay dark.
        QTest::mouseMove(mv, centre_of(app.masked_pane, r1.start + 2));
        QTRY_COMPARE(app.masked_pane->tag_ranges("highlight"), (std::vector<CpRange>{r1}));
        QVERIFY(app.det_items().at(1)->highlighted());
        QVERIFY(!app.det_items().at(2)->highlighted());
        QTest::mouseMove(mv, centre_of(app.masked_pane, 0));
        QTRY_VERIFY(app.masked_pane->tag_ranges("highlight").empty());
        QVERIFY(!app.det_items().at(1)->highlighted());
    }

    void clicking_a_replacement_selects_it_and_opens_its_menu() {
        GuiFixture fx;
        fx.bootstrap();
        MaskingApp app(fx.options());
        app.show();
        QVERIFY(QTest::qWaitForWindowExposed(&app));
        app.show_review_only = false;
        load(app, U"甲の担当は山田太郎、乙の担当は鈴木一郎です。",
             {make_detection(0, "PERSON", 5, 9, "山田太郎"), make_detection(0, "PERSON", 15, 19, "鈴木一郎")});
        // The range is read from the masked pane because the label before it has shifted the text:
        // the second finding starts at 15 in the original but not here.
        const auto r2 = *app.masked_pane->id_range(2);
        QTest::mouseClick(app.masked_pane->viewport(), Qt::LeftButton, {},
                          centre_of(app.masked_pane, r2.start + 1));
        // One click has to set the selected finding and mark it in both panes, each at its own
        // positions.
        QCOMPARE(app.selected_det_id, std::optional<int>(2));
        QCOMPARE(app.masked_pane->tag_ranges("mask_span_selected"), (std::vector<CpRange>{r2}));
        QCOMPARE(app.orig_pane->tag_ranges("selected"), (std::vector<CpRange>{{15, 19}}));
        QVERIFY(app.unmask_menu);
        // Separators have no text, so they are written as a dash to make their place part of the
        // comparison.
        QStringList labels;
        for (QAction* a : app.unmask_menu->actions()) labels << (a->isSeparator() ? "-" : a->text());
        QCOMPARE(labels, (QStringList{"マスキングを外す", "候補カードへ", "-", "閉じる"}));
        // An open popup menu takes the next mouse click for itself, so it is closed before the
        // other pane is clicked.
        app.unmask_menu->close();

        // A click on a finding in the original pane does the same.
        QTest::mouseClick(app.orig_pane->viewport(), Qt::LeftButton, {}, centre_of(app.orig_pane, 6));
        QCOMPARE(app.selected_det_id, std::optional<int>(1));
        QVERIFY(app.unmask_menu);
        app.unmask_menu->close();
    }

    void scrolling_one_pane_moves_the_other_without_echo() {
        GuiFixture fx;
        fx.bootstrap();
        MaskingApp app(fx.options());
        app.show();
        QVERIFY(QTest::qWaitForWindowExposed(&app));
        std::u32string text;
        std::vector<Detection> list;
        // 400 lines are more than the panes can show, so both get a scroll range; the check of the
        // two maxima below makes sure of it.
        for (int i = 0; i < 400; ++i) {
            const auto start = static_cast<long long>(text.size()) + 5;
            text += U"第";
            text += from_utf8(std::to_string(i));
            text += U"条 担当：山田太郎様\n";
            list.push_back(make_detection(0, "PERSON", start, start + 4, "山田太郎"));
        }
        load(app, text, list);
        QScrollBar* ob = app.orig_pane->verticalScrollBar();
        QScrollBar* mb = app.masked_pane->verticalScrollBar();
        QVERIFY(ob->maximum() > 0 && mb->maximum() > 0);

        // The counters expose an echo that the final positions would hide: if the second pane
        // answered by moving the first one again, a count would reach 2.
        int masked_moves = 0, orig_moves = 0;
        connect(mb, &QScrollBar::valueChanged, this, [&] { ++masked_moves; });
        connect(ob, &QScrollBar::valueChanged, this, [&] { ++orig_moves; });
        const int target = ob->maximum() / 2;
        ob->setValue(target);
        QCOMPARE(ob->value(), target);  // not pulled back by the masked pane's report
        QCOMPARE(orig_moves, 1);
        QCOMPARE(masked_moves, 1);
        // The panes hold different text and may have different scroll ranges, so their positions
        // are compared as fractions of the whole. The tolerance of 0.02 allows for scroll bars
        // moving in whole steps.
        QVERIFY(std::abs(app.masked_pane->yview().first - app.orig_pane->yview().first) < 0.02);

        // The same link in the other direction, to a quarter of the way, so that both panes really
        // have to move from the middle.
        const int masked_target = mb->maximum() / 4;
        mb->setValue(masked_target);
        QCOMPARE(mb->value(), masked_target);
        QVERIFY(std::abs(app.masked_pane->yview().first - app.orig_pane->yview().first) < 0.02);

        // A render that keeps its place puts both panes back where they were.
        const auto views = app._capture_text_scroll_positions();
        // Rendering fills both panes again, which would put them at the top; with true the
        // positions from before are restored. The call with false below shows the plain behaviour,
        // both panes back at 0.
        app._render_texts(true);
        QCOMPARE(app._capture_text_scroll_positions().at("o_yview").first, views.at("o_yview").first);
        QCOMPARE(app._capture_text_scroll_positions().at("m_yview").first, views.at("m_yview").first);
        app._render_texts(false);
        QCOMPARE(ob->value(), 0);
        QCOMPARE(mb->value(), 0);
    }

    void page_jump_opens_the_source_at_its_page() {
        GuiFixture fx;
        fx.bootstrap();
        MaskingApp app(fx.options());
        // The name has Japanese characters and a space, so the URL must carry both through to the
        // local path unchanged.
        const std::string pdf = fx.write_file("契約 書.pdf", "%PDF-1.4\n");
        app.current_file = pdf;
        Detection d = make_detection(1, "PERSON", 0, 2, "山田");
        // The index counts from zero, so 2 is the third page: the link asks for page=3 and the log
        // record holds both numbers.
        d.page_idx = 2;
        app._on_page_jump_request(&d);
        // The fixture collects the URLs, so the test can look at what was opened.
        QCOMPARE(fx.opened_urls.size(), size_t(1));
        const QUrl url = fx.opened_urls[0];
        QVERIFY(url.isLocalFile());
        // The path is absolute and free of the page number, which travels separately as the
        // fragment. Put into the path, it would name a file that does not exist.
        QCOMPARE(url.toLocalFile().toStdString(), std::filesystem::absolute(pdf).string());
        QCOMPARE(url.fragment(), QString("page=3"));
        auto records = audit_records(app.audit_path);
        QVERIFY(!records.empty());
        const json& r = records.back();
        QCOMPARE(r["action"].get<std::string>(), std::string("page_jump_request"));
        // The record names the file without its folder.
        QCOMPARE(r["doc_id"].get<std::string>(), std::string("契約 書.pdf"));
        QCOMPARE(r["page_no_1indexed"].get<long long>(), 3LL);
        QCOMPARE(r["page_idx"].get<long long>(), 2LL);
        QCOMPARE(r["entity_type"].get<std::string>(), std::string("PERSON"));
        QCOMPARE(r["result"].get<std::string>(), std::string("opened"));
        QTRY_VERIFY(testing::log_text_of(app).contains(testing::in_panel("] page jump: opened p.3 (viewer support varies)")));

        // Without a page: nothing at all.
        Detection no_page = make_detection(2, "PERSON", 0, 2, "山田");
        // A finding without a page and a null pointer are both accepted and ignored: nothing is
        // opened and no record is added, so the count stays as it was.
        app._on_page_jump_request(&no_page);
        app._on_page_jump_request(nullptr);
        QCOMPARE(fx.opened_urls.size(), size_t(1));
        QCOMPARE(audit_records(app.audit_path).size(), records.size());

        // The source has gone away.
        std::filesystem::remove(pdf);
        // The same request now finds no file. Nothing is opened, but unlike a finding without a
        // page it is recorded, with the reason it was skipped.
        app._on_page_jump_request(&d);
        QCOMPARE(fx.opened_urls.size(), size_t(1));
        records = audit_records(app.audit_path);
        QCOMPARE(records.back()["result"].get<std::string>(), std::string("skipped:source_unavailable"));
        QTRY_VERIFY(testing::log_text_of(app).contains(testing::in_panel("] page jump: source file not available")));
        // Run at the end, so it covers the records of the opened and the skipped request together.
        QVERIFY(verify_audit_log(app.audit_path)["passed"].get<bool>());
    }
};

}  // namespace mireval

// The tests build real widgets, which need the QApplication that this macro creates before it runs
// them.
QTEST_MAIN(mireval::TextPanesTest)
#include "text_panes_test.moc"
