// The log panel's wording: each line form that the engine, the controller,
// the routes and the window log comes out in Japanese, its variable parts
// carried over and no internal name left.
#include <QRegularExpression>
#include <QtTest>

#include "log_text_ja.h"

namespace mireval {

// Two functions are under test: japanese_log_message takes a bare message, japanese_log_line a
// line that may begin with a time stamp. A message that matches no known form comes out unchanged,
// so when the wording of a logged line changes, its translation and its row here must change too.
class LogTextJaTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // QtTest pairs this slot with the test of the same name without _data, calls it first and then
    // runs that test once per row. A failing row does not stop the others.
    void every_logged_line_form_reads_in_japanese_data() {
        // Column names and types must agree with the QFETCH lines of the test; a mismatch shows up
        // when the test runs, not when it compiles.
        QTest::addColumn<QString>("logged");
        QTest::addColumn<QString>("shown");
        // Values may change order: delta_chars=-3, steps=2 is shown with the 2 first and the -3
        // after it. Codes become words, as KEYWORD becomes キーワード, and the range [7:10] becomes
        // 7〜10. Error details such as "disk full" pass through, but "unknown failure" is
        // translated. The indent of the save lines is kept. Several logged forms may share one
        // shown text, as the "masked file" lines with and without "(GUI state)" do, so a shown
        // line does not always lead back to one logged form.
        const std::pair<const char*, const char*> rows[] = {
            // The engine.
            {"Rule engine loaded (regex + dict, no NLP)", "ルールエンジンを読み込みました"},
            {"names in text: MeCab dictionary loaded", "氏名の検出: 形態素解析の辞書を読み込みました"},
            {"analysis: rule-only mode (12,345 chars)", "解析中（12,345 文字）"},
            {"ocr_normalize: applied (delta_chars=-3, steps=2)",
             "読み取り文字の補正を適用しました（補正 2 種、文字数の差 -3）"},
            {"ocr_normalize: failed to normalize (bad map); using raw text",
             "読み取り文字を補正できませんでした（bad map）。補正前の文字で解析します"},
            {"ocr_normalize: remapped 10 hits, dropped 3 (remap_fail=1, validation_fail=2)",
             "読み取り文字の補正: 検出 10 件を元の位置に対応付け、3 件を除外しました"
             "（位置の対応付けができない 1 件、検証で不合格 2 件）"},
            {"dict_matcher: no terms in /x/companies.txt", "辞書に語句がありません: /x/companies.txt"},
            {"dict_matcher: regex build failed for /x/a.txt: too big",
             "辞書を読み込めませんでした: /x/a.txt（too big）"},
            // The controller and the routes.
            {"pipeline: .docx", "文書の形式: .docx"},
            {"pdf engine: raster", "PDF はページの画像として処理します"},
            {"pdf worker not found: reading without a time or memory budget",
             "PDF の読み取り用プログラムが見つかりません。時間とメモリの上限なしで読み取ります"},
            {"pdf worker: image input: 2 page(s)", "PDF の読み取り: 画像の入力: 2 ページ"},
            {"computing report summaries", "レポートの集計中…"},
            {"summary computation skipped: unknown failure", "レポートの集計を省略しました: 原因不明のエラー"},
            {"exporting HTML report", "HTML レポートを書き出し中…"},
            {"exporting review payload", "確認用データを書き出し中…"},
            {"exporting CSV", "CSV を書き出し中…"},
            {"backup: 契約書.txt", "控え: 契約書.txt"},
            {"done", "処理完了"},
            {"ocr: page 3 (1/2): 812 characters, vertical, mean confidence 91.5",
             "文字認識: 3 ページ目（1/2）: 812 文字、縦書き、平均信頼度 91.5"},
            {"ocr: page 1 (2/2): 10 characters, horizontal, mean confidence 70.0",
             "文字認識: 1 ページ目（2/2）: 10 文字、横書き、平均信頼度 70.0"},
            // The window.
            {"loading engine...", "エンジンを読み込み中…"},
            {"engine ready", "エンジンの準備ができました"},
            {"ENGINE INIT ERROR: policy file not found: /p.yaml",
             "エンジンを起動できませんでした: policy file not found: /p.yaml"},
            {"ERROR: unknown failure", "エラー: 原因不明のエラー"},
            {"ERROR: 文書を読み込めませんでした。\n(詳細: x)", "エラー: 文書を読み込めませんでした。\n(詳細: x)"},
            {"file selected: b.txt", "文書を選択しました: b.txt"},
            {"propagation on: applies from the next analysis (F5)",
             "同じ氏名・社名を全てマスク: オン（次の解析・再解析 (F5) から反映）"},
            {"propagation off: applies from the next analysis (F5)",
             "同じ氏名・社名を全てマスク: オフ（次の解析・再解析 (F5) から反映）"},
            {"unsaved decisions discarded", "未保存の判断を破棄しました"},
            {"kept the unsaved decisions", "未保存の判断を残しました"},
            {"=== start processing ===", "=== 解析開始 ==="},
            {"overrides: allow=1 forced=2 keep=3", "今回の判断を反映: 残す語句 1 件、マスク 2 件、残す箇所 3 件"},
            {"re-analyzing with current overrides...", "現在の判断を反映して再解析中…"},
            {"auto-analyze skipped: another analysis is already running",
             "自動解析を見送りました: 別の解析を実行中です"},
            {"auto-analyze skipped: a save is running", "自動解析を見送りました: 保存を実行中です"},
            {"_execute skipped: another analysis is already running", "解析を見送りました: 別の解析を実行中です"},
            {"_execute skipped: a save is running", "解析を見送りました: 保存を実行中です"},
            {"analysis result of a previous document dropped", "前の文書の解析結果は使いません"},
            {"解析完了: 31 hits, 5 review items", "解析完了: 検出 31 件、要確認 5 件"},
            {"KEEP_ONCE: 山田太郎", "残す（今回）: 山田太郎"},
            {"MASK_ONCE: 03-1234-5678", "マスク（今回）: 03-1234-5678"},
            {"shortcut Delete -> KEEP_ONCE: 山田太郎", "Delete キーで残す（今回）: 山田太郎"},
            {"shortcut Enter -> MASK_ONCE: 山田太郎", "Enter キーでマスク（今回）: 山田太郎"},
            {"shortcut F5 error: busy", "F5 キーの操作に失敗しました: busy"},
            {"ALWAYS_KEEP: '山田太郎' → YAML allowlist updated", "常に残す: 「山田太郎」を許可リストに登録しました"},
            {"ALWAYS_MASK_AS_COMPANY: '架空工房' → dict updated",
             "常に社名としてマスク: 「架空工房」を会社名辞書に登録しました"},
            {"ALWAYS_KEEP canceled", "常に残すを取りやめました"},
            {"ALWAYS_MASK_AS_COMPANY skipped: the list changed while asking",
             "常に社名としてマスクを見送りました: 確認中に一覧が変わりました"},
            {"ALWAYS_KEEP error: disk full", "常に残すに失敗しました: disk full"},
            {"edit skipped: the list changed while the dialog was open",
             "編集を見送りました: 画面を開いている間に一覧が変わりました"},
            {"first party masked: '株式会社架空商事' (3 mentions added)",
             "第一当事者をマスクします: 「株式会社架空商事」（同じ記載 3 件を追加）"},
            {"first party kept: '株式会社架空商事' (0 mentions added)",
             "第一当事者を残します: 「株式会社架空商事」（同じ記載 0 件を追加）"},
            {"manual add: KEYWORD '本業務' [7:10]", "手動追加: キーワード「本業務」（位置 7〜10）"},
            {"manual add: PERSON '山田' [0:2]", "手動追加: 氏名「山田」（位置 0〜2）"},
            {"bulk action skipped: the list changed while asking",
             "一括操作を見送りました: 確認中に一覧が変わりました"},
            {"bulk MASK: 4 candidates enabled", "表示中を採用: 4 件をマスクにしました"},
            {"bulk KEEP: 1 candidates disabled", "表示中を除外: 1 件を残すにしました"},
            {"span_unmask_once: 山田太郎 (det_id=1)", "マスキングを外しました: 山田太郎（候補 1）"},
            {"span_unmask_once error: gone", "マスキングを外せませんでした: gone"},
            {"undo: review decisions", "直前の判断を元に戻しました"},
            {"redo: review decisions", "元に戻した判断をやり直しました"},
            {"learned term removed: '山田'", "学習済みの語句を削除しました: 「山田」"},
            {"learned terms: unknown failure", "学習済みの語句: 原因不明のエラー"},
            {"audit log append failed: locked", "監査ログに書き込めませんでした: locked"},
            {"audit log append failed", "監査ログに書き込めませんでした"},
            {"policy reload deferred until the running job ends",
             "設定の再読み込みは実行中の処理が終わってから行います"},
            {"policy reloaded", "設定を再読み込みしました"},
            {"policy reload failed: bad", "設定を再読み込みできませんでした: bad"},
            // The save, indented as it is logged.
            {"  overrides: allow=0 forced=1 keep=1", "  今回の判断を反映: 残す語句 0 件、マスク 1 件、残す箇所 1 件"},
            {"  pipeline running...", "  保存する文書を作成中…"},
            {"save canceled by user (post_check warn)", "保存を取りやめました（保存前の安全性検査で警告）"},
            {"save canceled at the sign-off", "保存前の確認で保存を取りやめました"},
            {"save skipped: another run is using the engine", "保存を見送りました: 別の処理がエンジンを使用中です"},
            {"save skipped: the list changed while asking", "保存を見送りました: 確認中に一覧が変わりました"},
            {"save skipped: the document changed while the save dialog was open",
             "保存を見送りました: 保存先を選んでいる間に文書が変わりました"},
            {"  save check FAILED: differs at 398", "  保存内容の確認で不一致: differs at 398"},
            {"  save check: saved document matches the review state",
             "  保存内容の確認: 保存した文書は確認画面の内容と一致しています"},
            {"  masked file → /o/a.txt", "  マスク済みファイル → /o/a.txt"},
            {"  masked file (GUI state) → /o/a.docx", "  マスク済みファイル → /o/a.docx"},
            {"  masked file (sync output/) → /o/b.docx", "  マスク済みファイル（output フォルダ） → /o/b.docx"},
            {"  report → /o/r.html", "  レポート → /o/r.html"},
            {"  CSV (GUI state) → /o/h.csv", "  CSV → /o/h.csv"},
            {"  CSV → /o/h.csv", "  CSV → /o/h.csv"},
            {"  CSV export skipped: full", "  CSV の書き出しを省略しました: full"},
            {"  WARNING: output/ masked sync skipped: full",
             "  警告: output フォルダへのマスク済みファイルの複製を省略しました: full"},
            {"  WARNING: output/ CSV sync skipped: full", "  警告: output フォルダへの CSV の複製を省略しました: full"},
            {"  WARNING: output/ payload sync skipped: full",
             "  警告: output フォルダへの確認用データの複製を省略しました: full"},
            {"WARNING: original_text mismatch between GUI and DOCX extraction. Export may be inaccurate.",
             "警告: 確認画面の本文と Word 文書から読み取った本文が一致しません。出力が不正確な可能性があります"},
            {"save result of a previous document not kept", "前の文書の保存結果は反映しません"},
            {"report regenerated from GUI state", "確認画面の内容からレポートを作り直しました"},
            {"report: no browser could be opened", "レポート: ブラウザを開けませんでした"},
            // The page link and the page view.
            {"page jump: p.2 in the page view", "ページ移動: ページ表示の 2 ページ目"},
            {"page jump: source file not available", "ページ移動: 元のファイルが見つかりません"},
            {"page jump: opened p.3 (viewer support varies)",
             "ページ移動: 3 ページ目を開きました（ページの指定に応じるかはビューアによります）"},
            {"page jump failed: no viewer", "ページ移動に失敗しました: no viewer"},
            {"page view unavailable: the page reading differs from the analysed text",
             "ページ表示は使えません: ページの読み取り結果が解析した本文と一致しません"},
            {"page view unavailable: unknown failure", "ページ表示は使えません: 原因不明のエラー"},
            {"page view ready: 4 page(s)", "ページ表示の準備ができました: 4 ページ"},
            // Lines already in Japanese, and unknown ones, come through as they are.
            {"=== 確定保存開始 ===", "=== 確定保存開始 ==="},
            {"burst 499", "burst 499"},
        };
        // The logged text doubles as the row name, so a failure names the line form at once; keep
        // it unique, as equal names could not be told apart. The literals are decoded as UTF-8, so
        // the source must be compiled in that encoding.
        for (const auto& [logged, shown] : rows)
            QTest::newRow(logged) << QString::fromUtf8(logged) << QString::fromUtf8(shown);
    }
    void every_logged_line_form_reads_in_japanese() {
        QFETCH(QString, logged);
        QFETCH(QString, shown);
        // The translator works on std::string, so the row is passed as UTF-8 and the result
        // decoded from UTF-8 again; the round trip keeps Japanese text intact.
        const QString got = QString::fromStdString(japanese_log_message(logged.toStdString()));
        // A mismatch returns from the slot here, so the check below is reached just when the
        // result equals the expected text. In effect it guards the table: it rejects a row whose
        // expected text still holds an internal key.
        QCOMPARE(got, shown);
        // No step, route or decision key is left for the reviewer to decode.
        static const QRegularExpression internal(
            "KEEP_ONCE|MASK_ONCE|ALWAYS_|post_check|span_unmask|_execute|overrides|pipeline|"
            "ocr_normalize|dict_matcher|Step D|ERROR|WARNING|skipped|canceled|GUI state");
        // The pattern matches substrings and respects case: ALWAYS_ catches both ALWAYS_KEEP and
        // ALWAYS_MASK_AS_COMPANY, while a lower-case "error" passes. It also sees details carried
        // over from the logged line, so a sample detail must avoid these words: one reading
        // "skipped" would fail even with a correct translation.
        QVERIFY2(!got.contains(internal), qPrintable(got));
    }

    // A stamp has two digits each for hour, minute and second, in brackets and followed by a
    // space. "[09:15:02] engine ready" keeps those first eleven characters, and the rest is
    // translated as a bare message would be.
    void the_stamp_stays_in_front_of_the_line() {
        // In the second row one of the three spaces after the bracket belongs to the stamp; the
        // other two are the message's indent, which survives. In the third the hour has one digit,
        // so the line stays as it is although it contains "engine ready": a form must fit the
        // whole message, not a part of it. The fourth has no stamp and is translated directly.
        const struct {
            const char* stamped;
            const char* shown;
        } rows[] = {
            {"[09:15:02] engine ready", "[09:15:02] エンジンの準備ができました"},
            {"[23:59:59]   report → /o/r.html", "[23:59:59]   レポート → /o/r.html"},
            // Not a stamp: the whole line is the message.
            {"[9:15:02] engine ready", "[9:15:02] engine ready"},
            {"engine ready", "エンジンの準備ができました"},
        };
        // A plain loop, not QtTest data: the first mismatch ends the slot and later rows are not
        // tried. The failure shows the two strings but no row name.
        for (const auto& r : rows)
            QCOMPARE(QString::fromStdString(japanese_log_line(r.stamped)), QString::fromUtf8(r.shown));
    }
};

}  // namespace mireval

// The .moc include after this line supplies the meta-object code that moc writes for a Q_OBJECT
// class declared in a .cpp file; without it the program does not link.
QTEST_GUILESS_MAIN(mireval::LogTextJaTest)
#include "log_text_ja_test.moc"
