// Contract party extraction: reads the head of a contract and returns the
// labels it defines for its parties (甲, 乙, 委託者, 本契約, ...) and the names
// behind them. The masking engine allow-lists the labels and the first
// party's names (`self_names`); the other party's names are only reported.
//
// Pure functions over immutable tables and patterns compiled once; safe from
// any thread. Any text is accepted (empty text included) and nothing is
// thrown by the extractor itself. Only the first `max_scan_chars` code points
// are read, which bounds the cost of the lazy name groups on long documents.
#pragma once

#include <array>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace mireval {

// One party or label definition found in the head.
struct PartyDefinition {
    std::u32string label;        // stripped
    std::u32string entity_name;  // cleaned; empty when shorter than 2 or no party named
    std::u32string position;  // a traditional label (甲 ... 癸), "role", "structural" or "custom"
    size_t start = 0;         // span of the defining match in the scanned head
    size_t end = 0;

    // Keys label, entity_name, position, start, end.
    nlohmann::ordered_json to_json() const;
};

struct PartyExtractionResult {
    std::vector<PartyDefinition> definitions;      // in the order found
    std::vector<std::u32string> allowlist_labels;  // defined labels, then the fixed ones
    std::vector<std::u32string> self_names;        // the first party's names
    std::vector<std::u32string> counter_names;     // names defined as 乙
    std::vector<std::u32string> all_entity_names;  // every cleaned name of 2+ characters

    // Keys definitions, allowlist_labels, self_names, counter_names,
    // all_entity_names; texts as UTF-8.
    nlohmann::ordered_json to_json() const;
};

// The party extractor's own vocabularies. Its STRUCTURAL_TERMS differ from the
// stop-word vocabulary of the same name, hence the namespace. The listed order
// is the order in which the fixed entries join `allowlist_labels`.
namespace party {

// clang-format off
inline constexpr std::array<std::u32string_view, 10> TRADITIONAL_LABELS = {
    U"甲", U"乙", U"丙", U"丁", U"戊", U"己", U"庚", U"辛", U"壬", U"癸",
};

inline constexpr std::array<std::u32string_view, 28> KNOWN_ROLE_NAMES = {
    U"甲", U"乙", U"丙", U"丁", U"売主", U"買主", U"貸主", U"借主",
    U"委託者", U"受託者", U"委任者", U"受任者", U"賃貸人", U"賃借人", U"出資者", U"利用者",
    U"受領者", U"注文者", U"請負人", U"運営者", U"開示者", U"雇用者", U"被雇用者", U"本ベンダー",
    U"ライセンサー", U"ライセンシー", U"サービス提供者", U"本クライアント",
};

inline constexpr std::array<std::u32string_view, 55> STRUCTURAL_TERMS = {
    U"本契約", U"本覚書", U"本合意書", U"本協定", U"本規約", U"本約款", U"本誓約書", U"本件",
    U"本取引", U"本業務", U"本サービス", U"本製品", U"本ソフトウェア", U"本システム", U"本書", U"本条",
    U"本項", U"契約目的", U"契約期間", U"契約金額", U"契約条件", U"契約書名", U"契約変更", U"契約解除",
    U"契約継続", U"契約更新", U"秘密保持", U"情報管理", U"個人情報", U"損害賠償", U"免責事項", U"責任制限",
    U"解除事由", U"解除条件", U"反社会的勢力", U"暴力団排除", U"準拠法", U"合意管轄", U"裁判管轄", U"誠実協議",
    U"協議事項", U"完全合意", U"通知義務", U"報告義務", U"守秘義務", U"知的財産", U"著作権", U"特許権",
    U"前条", U"前項", U"次条", U"次項", U"本号", U"本節", U"本章",
};

// clang-format on

}  // namespace party

// Scans the first `max_scan_chars` code points of `text` for party
// definitions (name then label), reverse definitions (label then name) and
// label-only definitions, in that order; a label is recorded once, from its
// first definition.
PartyExtractionResult extract_parties_full(std::u32string_view text, size_t max_scan_chars = 8000);

// Strips a party name of a leading role prefix, connecting words, brackets
// and trailing particles (a particle of a 2-character name stays).
std::u32string _clean_entity_name(std::u32string_view name);

}  // namespace mireval
