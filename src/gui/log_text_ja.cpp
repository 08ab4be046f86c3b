/*
 * Turns logged English lines into Japanese by trying a table of patterns in order and filling the
 * template of the first one that matches. A stamped line loses its stamp first, then its leading
 * spaces, and both are put back unchanged in front of the result. translate finds the matching
 * form and fill builds the wording; the two call each other for parts that are log messages
 * themselves, down to a depth limit. The table is compiled on first use and shared by later calls.
 * A message that no form matches comes back as it was.
 */
#include "log_text_ja.h"

#include <vector>

#include <QRegularExpression>
#include <QString>

#include "ui_theme.h"

namespace mireval {

namespace {

// One known line form. `pattern` matches the whole message; `japanese` is the
// panel's wording, where {N} is capture N as it came, {tN} capture N read
// again through the table (a reason or a nested line), {dN} a decision key
// and {eN} an entity key, each as the window names it.
struct Entry {
    // Written without anchors: compiled_entries wraps it in a group between \A and \z, so an
    // alternation inside a pattern stays within the anchors. The bytes are read as UTF-8, which
    // the arrows and Japanese words in some patterns need.
    const char* pattern;
    // A capture number must be a single digit, because fill looks for exactly one digit after the
    // optional kind letter; {12} would stay in the output as plain text.
    const char* japanese;
};

// Every line form the log function carries to the window, grouped by who
// logs it. Exact lines first within a group is not needed: each pattern is
// anchored at both ends, so at most one form of a group can match.
const Entry ENTRIES[] = {
    // The engine.
    {R"(Rule engine loaded \(regex \+ dict, no NLP\))", "ルールエンジンを読み込みました"},
    {R"(names in text: MeCab dictionary loaded)", "氏名の検出: 形態素解析の辞書を読み込みました"},
    {R"(analysis: rule-only mode \((.*) chars\))", "解析中（{1} 文字）"},
    {R"(ocr_normalize: applied \(delta_chars=(-?\d+), steps=(\d+)\))",
     "読み取り文字の補正を適用しました（補正 {2} 種、文字数の差 {1}）"},
    {R"(ocr_normalize: failed to normalize \((.*)\); using raw text)",
     "読み取り文字を補正できませんでした（{1}）。補正前の文字で解析します"},
    {R"(ocr_normalize: remapped (\d+) hits, dropped (\d+) \(remap_fail=(\d+), validation_fail=(\d+)\))",
     "読み取り文字の補正: 検出 {1} 件を元の位置に対応付け、{2} 件を除外しました"
     "（位置の対応付けができない {3} 件、検証で不合格 {4} 件）"},
    {R"(dict_matcher: no terms in (.*))", "辞書に語句がありません: {1}"},
    {R"(dict_matcher: regex build failed for (.*): (.*))", "辞書を読み込めませんでした: {1}（{2}）"},

    // The processing controller and the document routes.
    {R"(pipeline: (.*))", "文書の形式: {1}"},
    {R"(pdf engine: raster)", "PDF はページの画像として処理します"},
    {R"(pdf worker not found: reading without a time or memory budget)",
     "PDF の読み取り用プログラムが見つかりません。時間とメモリの上限なしで読み取ります"},
    {R"(pdf worker: (.*))", "PDF の読み取り: {t1}"},
    {R"(computing report summaries)", "レポートの集計中…"},
    {R"(summary computation skipped: (.*))", "レポートの集計を省略しました: {t1}"},
    {R"(exporting HTML report)", "HTML レポートを書き出し中…"},
    {R"(exporting review payload)", "確認用データを書き出し中…"},
    {R"(exporting CSV)", "CSV を書き出し中…"},
    {R"(backup: (.*))", "控え: {1}"},
    {R"(done)", "処理完了"},
    {R"(image input: (\d+) page\(s\))", "画像の入力: {1} ページ"},
    {R"(ocr: page (\d+) \((\d+)/(\d+)\): (\d+) characters, vertical, mean confidence (.*))",
     "文字認識: {1} ページ目（{2}/{3}）: {4} 文字、縦書き、平均信頼度 {5}"},
    {R"(ocr: page (\d+) \((\d+)/(\d+)\): (\d+) characters, horizontal, mean confidence (.*))",
     "文字認識: {1} ページ目（{2}/{3}）: {4} 文字、横書き、平均信頼度 {5}"},

    // The window: start-up, errors, the document.
    {R"(loading engine\.\.\.)", "エンジンを読み込み中…"},
    {R"(engine ready)", "エンジンの準備ができました"},
    {R"(ENGINE INIT ERROR: (.*))", "エンジンを起動できませんでした: {t1}"},
    {R"(ERROR: (.*))", "エラー: {t1}"},
    {R"(WARNING: original_text mismatch between GUI and DOCX extraction\. Export may be inaccurate\.)",
     "警告: 確認画面の本文と Word 文書から読み取った本文が一致しません。出力が不正確な可能性があります"},
    {R"(WARNING: (.*))", "警告: {t1}"},
    {R"(unknown failure)", "原因不明のエラー"},
    {R"(file selected: (.*))", "文書を選択しました: {1}"},
    {R"(propagation on: applies from the next analysis \(F5\))",
     "同じ氏名・社名を全てマスク: オン（次の解析・再解析 (F5) から反映）"},
    {R"(propagation off: applies from the next analysis \(F5\))",
     "同じ氏名・社名を全てマスク: オフ（次の解析・再解析 (F5) から反映）"},
    {R"(unsaved decisions discarded)", "未保存の判断を破棄しました"},
    {R"(kept the unsaved decisions)", "未保存の判断を残しました"},

    // The window: analysis.
    {R"(=== start processing ===)", "=== 解析開始 ==="},
    {R"(overrides: allow=(\d+) forced=(\d+) keep=(\d+))",
     "今回の判断を反映: 残す語句 {1} 件、マスク {2} 件、残す箇所 {3} 件"},
    {R"(re-analyzing with current overrides\.\.\.)", "現在の判断を反映して再解析中…"},
    {R"(auto-analyze skipped: (.*))", "自動解析を見送りました: {t1}"},
    {R"(_execute skipped: (.*))", "解析を見送りました: {t1}"},
    {R"(another analysis is already running)", "別の解析を実行中です"},
    {R"(a save is running)", "保存を実行中です"},
    {R"(analysis result of a previous document dropped)", "前の文書の解析結果は使いません"},
    {R"(解析完了: (\d+) hits, (\d+) review items)", "解析完了: 検出 {1} 件、要確認 {2} 件"},

    // The window: decisions.
    {R"((KEEP_ONCE|MASK_ONCE): (.*))", "{d1}: {2}"},
    {R"(shortcut (\S+) -> (\S+): (.*))", "{1} キーで{d2}: {3}"},
    {R"(shortcut (\S+) error: (.*))", "{1} キーの操作に失敗しました: {t2}"},
    {R"(ALWAYS_KEEP: '(.*)' → YAML allowlist updated)", "常に残す: 「{1}」を許可リストに登録しました"},
    {R"(ALWAYS_MASK_AS_COMPANY: '(.*)' → dict updated)",
     "常に社名としてマスク: 「{1}」を会社名辞書に登録しました"},
    {R"((ALWAYS_KEEP|ALWAYS_MASK_AS_COMPANY) canceled)", "{d1}を取りやめました"},
    {R"((ALWAYS_KEEP|ALWAYS_MASK_AS_COMPANY) skipped: the list changed while asking)",
     "{d1}を見送りました: 確認中に一覧が変わりました"},
    {R"((ALWAYS_KEEP|ALWAYS_MASK_AS_COMPANY) error: (.*))", "{d1}に失敗しました: {t2}"},
    {R"(edit skipped: the list changed while the dialog was open)",
     "編集を見送りました: 画面を開いている間に一覧が変わりました"},
    {R"(first party masked: '(.*)' \((\d+) mentions added\))",
     "第一当事者をマスクします: 「{1}」（同じ記載 {2} 件を追加）"},
    {R"(first party kept: '(.*)' \((\d+) mentions added\))",
     "第一当事者を残します: 「{1}」（同じ記載 {2} 件を追加）"},
    {R"(manual add: (\S+) '(.*)' \[(\d+):(\d+)\])", "手動追加: {e1}「{2}」（位置 {3}〜{4}）"},
    {R"(bulk action skipped: the list changed while asking)",
     "一括操作を見送りました: 確認中に一覧が変わりました"},
    {R"(bulk MASK: (\d+) candidates enabled)", "表示中を採用: {1} 件をマスクにしました"},
    {R"(bulk KEEP: (\d+) candidates disabled)", "表示中を除外: {1} 件を残すにしました"},
    {R"(span_unmask_once: (.*) \(det_id=(\d+)\))", "マスキングを外しました: {1}（候補 {2}）"},
    {R"(span_unmask_once error: (.*))", "マスキングを外せませんでした: {t1}"},
    {R"(undo: review decisions)", "直前の判断を元に戻しました"},
    {R"(redo: review decisions)", "元に戻した判断をやり直しました"},
    {R"(learned term removed: '(.*)')", "学習済みの語句を削除しました: 「{1}」"},
    {R"(learned terms: (.*))", "学習済みの語句: {t1}"},
    {R"(audit log append failed: (.*))", "監査ログに書き込めませんでした: {t1}"},
    {R"(audit log append failed)", "監査ログに書き込めませんでした"},
    {R"(policy reload deferred until the running job ends)",
     "設定の再読み込みは実行中の処理が終わってから行います"},
    {R"(policy reloaded)", "設定を再読み込みしました"},
    {R"(policy reload failed: (.*))", "設定を再読み込みできませんでした: {t1}"},

    // The window: the save.
    {R"(pipeline running\.\.\.)", "保存する文書を作成中…"},
    {R"(save canceled by user \(post_check warn\))", "保存を取りやめました（保存前の安全性検査で警告）"},
    {R"(save canceled at the sign-off)", "保存前の確認で保存を取りやめました"},
    {R"(save skipped: another run is using the engine)", "保存を見送りました: 別の処理がエンジンを使用中です"},
    {R"(save skipped: the list changed while asking)", "保存を見送りました: 確認中に一覧が変わりました"},
    {R"(save skipped: the document changed while the save dialog was open)",
     "保存を見送りました: 保存先を選んでいる間に文書が変わりました"},
    {R"(save check FAILED: (.*))", "保存内容の確認で不一致: {t1}"},
    {R"(save check: saved document matches the review state)",
     "保存内容の確認: 保存した文書は確認画面の内容と一致しています"},
    {R"(masked file \(sync output/\) → (.*))", "マスク済みファイル（output フォルダ） → {1}"},
    {R"(masked file \(GUI state\) → (.*))", "マスク済みファイル → {1}"},
    {R"(masked file → (.*))", "マスク済みファイル → {1}"},
    {R"(report → (.*))", "レポート → {1}"},
    {R"(CSV \(GUI state\) → (.*))", "CSV → {1}"},
    {R"(CSV → (.*))", "CSV → {1}"},
    {R"(CSV export skipped: (.*))", "CSV の書き出しを省略しました: {t1}"},
    {R"(output/ masked sync skipped: (.*))", "output フォルダへのマスク済みファイルの複製を省略しました: {t1}"},
    {R"(output/ CSV sync skipped: (.*))", "output フォルダへの CSV の複製を省略しました: {t1}"},
    {R"(output/ payload sync skipped: (.*))", "output フォルダへの確認用データの複製を省略しました: {t1}"},
    {R"(save result of a previous document not kept)", "前の文書の保存結果は反映しません"},
    {R"(report regenerated from GUI state)", "確認画面の内容からレポートを作り直しました"},
    {R"(report: no browser could be opened)", "レポート: ブラウザを開けませんでした"},

    // The window: the page link and the page view.
    {R"(page jump: p\.(\d+) in the page view)", "ページ移動: ページ表示の {1} ページ目"},
    {R"(page jump: source file not available)", "ページ移動: 元のファイルが見つかりません"},
    {R"(page jump: opened p\.(\d+) \(viewer support varies\))",
     "ページ移動: {1} ページ目を開きました（ページの指定に応じるかはビューアによります）"},
    {R"(page jump failed: (.*))", "ページ移動に失敗しました: {t1}"},
    {R"(page view unavailable: the page reading differs from the analysed text)",
     "ページ表示は使えません: ページの読み取り結果が解析した本文と一致しません"},
    {R"(page view unavailable: (.*))", "ページ表示は使えません: {t1}"},
    {R"(page view ready: (\d+) page\(s\))", "ページ表示の準備ができました: {1} ページ"},
};

// One table entry ready for use: the anchored expression and its template as Qt strings, so that
// neither is converted again for each logged line.
struct Compiled {
    QRegularExpression pattern;
    QString japanese;
};

const std::vector<Compiled>& compiled_entries() {
    // The static is filled by the first call, and the language guarantees that this happens once
    // even when threads arrive together. Later calls only read it.
    static const std::vector<Compiled> table = [] {
        std::vector<Compiled> out;
        // Keeps the order of ENTRIES, on which translate relies. The dot is allowed to match line
        // breaks, so a reason that runs over several lines is still captured whole by (.*).
        for (const Entry& e : ENTRIES)
            out.push_back({QRegularExpression(QStringLiteral("\\A(?:") + QString::fromUtf8(e.pattern) +
                                              QStringLiteral(")\\z"),
                                              QRegularExpression::DotMatchesEverythingOption),
                           QString::fromUtf8(e.japanese)});
        return out;
    }();
    return table;
}

// Names a decision key the way the buttons do. The shortcut form captures any word without spaces,
// so a key outside these four can arrive here; it is shown as it came and does not vanish from the
// line.
QString decision_name(const QString& key) {
    if (key == "KEEP_ONCE") return "残す（今回）";
    if (key == "MASK_ONCE") return "マスク（今回）";
    if (key == "ALWAYS_KEEP") return "常に残す";
    if (key == "ALWAYS_MASK_AS_COMPANY") return "常に社名としてマスク";
    return key;
}

// An empty view means that the key has no display name, and the key itself is shown. The length is
// passed on explicitly because a string_view need not end in a zero byte.
QString entity_name(const QString& key) {
    const std::string type = key.toStdString();
    const std::string_view shown = ENTITY_DISPLAY_NAMES(type);
    return shown.empty() ? key : QString::fromUtf8(shown.data(), static_cast<qsizetype>(shown.size()));
}

// Declared ahead of its body because fill and translate call each other.
QString translate(const QString& message, int depth);

// Fills a template's placeholders from one match.
QString fill(const QString& japanese, const QRegularExpressionMatch& m, int depth) {
    // Matches {1}, {t1}, {d1} and {e1} alike; the kind is empty for a capture that is copied as it
    // came.
    static const QRegularExpression slot(QStringLiteral("\\{([tde]?)(\\d)\\}"));
    QString out;
    qsizetype at = 0;
    // Walks over the template only, never over text already put in, so braces inside a file name
    // or a term are not taken for placeholders. For "KEEP_ONCE: 山田" the template "{d1}: {2}"
    // yields the decision name, then the literal ": " between the two slots, then 山田.
    for (auto it = slot.globalMatch(japanese); it.hasNext();) {
        const QRegularExpressionMatch s = it.next();
        out += japanese.mid(at, s.capturedStart() - at);
        const QString kind = s.captured(1);
        // The digit in the template selects the capture of the logged line, so a template may use
        // the captures in another order or leave some out, as the ocr_normalize line does by
        // naming capture 2 before capture 1.
        const QString part = m.captured(s.captured(2).toInt());
        if (kind == "t")
            out += translate(part, depth + 1);
        else if (kind == "d")
            out += decision_name(part);
        else if (kind == "e")
            out += entity_name(part);
        else
            out += part;
        at = s.capturedEnd();
    }
    return out + japanese.mid(at);
}

// Depth 0 is the whole message and each {t} slot adds one. "ERROR: audit log append failed: disk
// full" matches the ERROR form, its remainder is read at depth 1 as the audit log form, and "disk
// full" at depth 2 matches nothing and stays as it is.
QString translate(const QString& message, int depth) {
    // A nested line ("ERROR: pdf worker: ...") is read again, a few levels
    // deep at most.
    if (depth > 4) return message;
    // The first match wins, which matters where a fixed line also fits a general form. The WARNING
    // about original_text has to stand before "WARNING: (.*)", or the general form would take it
    // and leave its reason in English.
    for (const Compiled& c : compiled_entries()) {
        const QRegularExpressionMatch m = c.pattern.match(message);
        if (m.hasMatch()) return fill(c.japanese, m, depth);
    }
    return message;
}

}  // namespace

// The patterns are anchored at the first character, so an indented line would match none of them.
// The spaces are counted, cut off and put back: "  done" becomes two spaces and 処理完了. Only spaces
// count as indentation, not tabs.
std::string japanese_log_message(const std::string& message) {
    const QString text = QString::fromStdString(message);
    qsizetype indent = 0;
    while (indent < text.size() && text[indent] == ' ') ++indent;
    return (text.left(indent) + translate(text.mid(indent), 0)).toStdString();
}

std::string japanese_log_line(const std::string& stamped_line) {
    // Anchored at the start, so a time in brackets further along in a message is not taken for the
    // stamp.
    static const QRegularExpression stamp(QStringLiteral("\\A\\[\\d\\d:\\d\\d:\\d\\d\\] "));
    const QRegularExpressionMatch m = stamp.match(QString::fromStdString(stamped_line));
    if (!m.hasMatch()) return japanese_log_message(stamped_line);
    // The length is measured on the UTF-8 string because substr counts bytes, while Qt counts
    // UTF-16 units. A stamp such as "[12:34:56] " gives 11.
    const size_t head = m.captured(0).toStdString().size();
    return stamped_line.substr(0, head) + japanese_log_message(stamped_line.substr(head));
}

}  // namespace mireval
