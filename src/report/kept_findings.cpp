/*
 * Turns a keep reason into the Japanese line a reviewer reads, by a prefix test and then a lookup
 * in a small table.
 */
#include "kept_findings.h"

#include <array>
#include <utility>

namespace mireval {

bool is_keep_reason(std::string_view reason) { return reason.starts_with("keep:"); }

std::string kept_reason_text(std::string_view reason) {
    if (!is_keep_reason(reason)) return "";
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> TEXTS = {{
        {"keep:parties", "契約の当事者を指す語（甲・乙など）のため残します"},
        {"keep:allowlist", "許可リスト（常に残す）の語句のため残します"},
        {"keep:money_no_context", "金額の文脈がない数字のため残します"},
        {"keep:first_party", "自社（第一当事者）の名称のため、設定により読める状態で残します"},
        {"keep:unchanged", "置換しても元の表記と同じになるため、そのままの形で残ります"},
        {"keep:reviewer", "確認者の判断でマスクせずに残します"},
    }};
    // The whole reason must match: "keep:parties2" passes the prefix test, finds no entry and gets
    // the generic line.
    for (const auto& [key, text] : TEXTS)
        if (reason == key) return std::string(text);
    return "規則によりマスクせずに残します";
}

}  // namespace mireval
