/*
 * Decides whether a candidate string is contract vocabulary rather than the name of a person or a
 * company. The tables below feed hash sets that are built on first use, and the predicates combine
 * exact look-ups in those sets with tests for clause numbering and word endings. The person test
 * runs them all on the whole candidate, then repeats them on the parts between separators. The
 * company test uses exact look-ups alone. The only shared state is function-local statics, which
 * never change once built, so calls may come in any order.
 */
#include "stopwords.h"

#include <initializer_list>
#include <vector>

#include "text/regex.h"
#include "text/utf.h"

namespace mireval {
namespace {

// The vocabularies are kept as constant tables and turned into hash sets once,
// on first use, so that membership costs one look-up per candidate.

// clang-format off
constexpr std::u32string_view LEGAL_TERMS_LIST[] = {
    U"損害賠償", U"免責事項", U"責任制限", U"解除事由", U"解除条件", U"契約違反", U"反社会的勢力",
    U"暴力団排除", U"暴排条項", U"準拠法", U"合意管轄", U"裁判管轄", U"専属的合意管轄",
    U"管轄裁判所", U"東京地方裁判所", U"表明保証", U"誠実協議", U"協議事項", U"完全合意",
    U"通知義務", U"報告義務", U"守秘義務", U"知的財産", U"知的財産権", U"著作権", U"特許権",
    U"商標権", U"不可抗力", U"瑕疵担保", U"契約不適合", U"信義誠実", U"公序良俗", U"債権譲渡",
    U"譲渡禁止",
};
// clang-format on

// clang-format off
constexpr std::u32string_view CONTRACT_STRUCTURE_TERMS_LIST[] = {
    U"契約目的", U"契約期間", U"契約金額", U"契約条件", U"契約書名", U"契約変更", U"契約解除",
    U"契約継続", U"契約更新", U"秘密保持", U"情報管理", U"個人情報", U"個人情報保護", U"本契約",
    U"個別契約", U"基本契約", U"原契約", U"本書", U"本書面", U"本件", U"本協定", U"本覚書",
    U"本合意", U"本規約", U"本約款", U"本条", U"本項", U"本号", U"本節", U"本章", U"前条", U"前項",
    U"次条", U"次項", U"本紛争", U"紛争", U"本和解",
};
// clang-format on

// clang-format off
constexpr std::u32string_view BUSINESS_CONCEPT_TERMS_LIST[] = {
    U"技術情報", U"業務情報", U"顧客情報", U"営業情報", U"個人情報", U"機密情報", U"秘密情報",
    U"経営情報", U"財務情報", U"人事情報", U"営業秘密", U"企業秘密", U"業務委託", U"業務遂行",
    U"業務範囲", U"業務内容", U"業務料", U"業務委託料", U"業務報酬", U"成果物", U"提出物",
    U"中間成果物", U"最終成果物", U"委託料", U"報酬", U"対価", U"賃料", U"違約金", U"遅延損害金",
    U"権利義務", U"債権債務", U"再委託", U"適用範囲", U"除外事項", U"備考", U"明細", U"合計金額",
    U"納品期限", U"通知先", U"連絡先", U"工具", U"機器", U"仮設設備", U"消耗品", U"安全用具",
    U"設備", U"工事現場", U"工事進行", U"下請", U"施工方法", U"施工計画", U"場合", U"相手方",
    U"当事者", U"両者", U"各々", U"相当期間", U"相当の期間", U"適切な期間", U"弁護士", U"税理士",
    U"司法書士", U"行政書士", U"公認会計士", U"弁理士", U"社会保険労務士", U"中小企業診断士",
    U"資格", U"許可", U"免許", U"法令", U"規則", U"条例", U"條例", U"法律", U"命令", U"通達",
    U"損害", U"罰金", U"追加費用", U"費用負担", U"負担", U"処理", U"解決", U"調整", U"協議",
    U"権利主張", U"異議申立て", U"異議", U"運営", U"管理", U"維持", U"運転", U"協議のうえ",
    U"協議のうえ乙", U"協議の上", U"消費税", U"売上税", U"使用税", U"売上使用税", U"総収入税",
    U"源泉税", U"源泉徴収税", U"法人税", U"所得税", U"固定資産税", U"印紙税", U"消費税等",
    U"消費税および地方消費税", U"贈与税", U"相続税", U"事業税", U"住民税", U"都道府県民税",
    U"市町村民税", U"税務申告書", U"税務申告", U"確定申告", U"確定申告書", U"中間申告",
    U"法定調書", U"支払調書", U"源泉徴収票", U"電子申告", U"電子ファイル", U"個別帰属額届出書",
    U"連結納税法人", U"通算法人", U"税務処理", U"税務申告書レビュー業務", U"税務申告書レビュー",
    U"レビュー業務", U"税効果会計", U"申告内容", U"当該申告書", U"当該調書", U"当該書類",
    U"請求書", U"領収書", U"見積書", U"発注書", U"納品書", U"検収書", U"注文書", U"覚書",
    U"確認書", U"同意書", U"誓約書", U"報告書", U"業務報告書", U"提案書", U"議事録", U"稟議書",
    U"稟議", U"作成業務", U"確認業務", U"監査業務", U"レビュー", U"監修", U"期間満了", U"期間終了",
    U"解約", U"解除", U"解約又は解除", U"中途解約", U"解約予告", U"解除予告", U"更新拒絶", U"開示",
    U"配布", U"公表", U"公開", U"開披", U"閲覧", U"署名・捺印", U"署名押印", U"署名捺印",
    U"記名押印", U"捺印", U"押印", U"確認", U"承認", U"受領", U"理解", U"了承", U"確認及び承認",
    U"確認および承認", U"発見", U"検出", U"発見・検出", U"発見及び検出", U"確認済み", U"受領済み",
    U"理解済み", U"協議済み", U"承認済み", U"社員", U"役員", U"職員", U"従業員", U"顧問",
    U"社員、役員、職員", U"本件特定開示先", U"本件特定開示", U"所定開示条件", U"契約特定開示元",
    U"開示先", U"開示元", U"開示条件", U"再開示", U"再委託先", U"特定開示先", U"特定開示元",
    U"代理人", U"保証人", U"連帯保証人", U"委任者", U"受任者", U"委託者", U"受託者", U"発注者",
    U"受注者", U"出資者", U"賃貸人", U"賃借人", U"売主", U"買主", U"貸主", U"借主",
};
// clang-format on

// clang-format off
constexpr std::u32string_view ROLE_ONLY_TERMS_LIST[] = {
    U"代表取締役", U"代表理事", U"代表者", U"取締役", U"執行役", U"執行役員", U"監査役", U"理事長",
    U"理事", U"監事", U"会長", U"副会長", U"社長", U"副社長", U"専務", U"常務", U"本部長",
    U"事業部長", U"部長", U"次長", U"課長", U"係長", U"主任", U"主査", U"主幹", U"室長", U"店長",
    U"工場長", U"支店長", U"顧問", U"相談役", U"参与", U"担当者", U"責任者", U"管理者",
    U"実務担当", U"プロジェクトマネージャー", U"プロマネ", U"管理職", U"一般職",
};
// clang-format on

// clang-format off
constexpr std::u32string_view DEPARTMENT_TERMS_LIST[] = {
    U"営業部", U"法務部", U"経理部", U"総務部", U"人事部", U"企画部", U"開発部", U"製造部",
    U"管理部", U"広報部", U"技術部", U"情報部", U"事業部", U"監査部", U"購買部", U"調達部",
    U"品質部", U"物流部", U"生産部", U"営業課", U"法務課", U"経理課", U"総務課", U"人事課",
    U"企画課", U"開発課", U"経営企画室", U"法務室", U"総務室", U"監査室", U"営業統括", U"法務統括",
    U"人事総務部", U"営業企画部", U"経営企画部", U"情報システム部", U"法務総務部", U"経理財務部",
    U"総務人事部", U"コンプライアンス部", U"営業グループ", U"法務グループ", U"管理グループ",
    U"開発グループ", U"営業チーム", U"法務チーム", U"管理チーム", U"営業所", U"支店", U"支社",
    U"本社", U"本店", U"工場", U"事業所", U"東京営業部", U"大阪営業部", U"名古屋営業部",
    U"東京支店", U"大阪支店", U"名古屋支店", U"東京本社", U"大阪本社", U"名古屋本社",
};
// clang-format on

// clang-format off
constexpr std::u32string_view DOCUMENT_TERMS_LIST[] = {
    U"契約書", U"覚書", U"合意書", U"誓約書", U"確認書", U"同意書", U"見積書", U"見積もり",
    U"注文書", U"発注書", U"請求書", U"領収書", U"受領書", U"納品書", U"仕様書", U"業務仕様書",
    U"提案書", U"報告書", U"議事録", U"会社概要", U"会社案内", U"会社規程", U"会社規則",
    U"就業規則", U"業務規程", U"管理規程", U"運営規程", U"規約", U"約款", U"細則", U"別紙",
    U"別添", U"添付資料", U"添付書類", U"参考資料",
};
// clang-format on

// clang-format off
constexpr std::u32string_view COMMON_FALSE_PERSON_TERMS_LIST[] = {
    U"本契約", U"本規約", U"本書", U"本件", U"本協定", U"本覚書", U"本合意", U"本書面",
    U"個別契約", U"基本契約", U"以下", U"以上", U"別紙", U"添付", U"当社", U"当方", U"貴社",
    U"貴方", U"弊社", U"他社", U"両者", U"両当事者", U"当該", U"本人", U"全部", U"一部", U"全て",
    U"全件", U"全数", U"全項", U"全条", U"全章",
};
// clang-format on

// Old character forms (會社) are listed beside the new ones because no width
// or variant folding happens before the look-up.
// clang-format off
constexpr std::u32string_view COMMON_FALSE_COMPANY_TERMS_LIST[] = {
    U"会社概要", U"会社案内", U"会社規程", U"会社規則", U"会社法", U"会社情報", U"当会社",
    U"本会社", U"貴会社", U"弊会社", U"親会社", U"子会社", U"関連会社", U"グループ会社",
    U"持株会社", U"株式会社", U"有限会社", U"合同会社", U"合名会社", U"合資会社", U"(株)",
    U"（株）", U"㈱", U"(有)", U"（有）", U"㈲", U"株式會社", U"有限會社", U"合同會社",
    U"合名會社", U"合資會社", U"當會社", U"本會社", U"貴會社", U"弊會社", U"親會社", U"子會社",
    U"關連會社", U"持株會社", U"會社概要", U"會社案内", U"會社規程", U"會社規則", U"會社法",
};
// clang-format on

// clang-format off
constexpr std::u32string_view CONCEPT_SUFFIXES_LIST[] = {
    U"情報", U"業務", U"契約", U"目的", U"条件", U"仕様", U"成果物", U"秘密", U"資料", U"権利",
    U"義務", U"規定", U"規則", U"規程", U"規約", U"細則", U"条項", U"事項", U"範囲", U"金額",
    U"料金", U"報告", U"通知", U"用具", U"用品", U"資材", U"設備", U"手数料", U"経費", U"基準",
    U"標準", U"計画", U"方法", U"申立", U"申請", U"書類", U"書面", U"罰金", U"費用", U"條項",
    U"條例", U"條件", U"税", U"書", U"申告書", U"報告書", U"請求書", U"領収書", U"発注書",
    U"見積書", U"納品書", U"検収書", U"覚書", U"確認書", U"同意書", U"誓約書", U"提案書",
    U"議事録", U"稟議書", U"稟議", U"調書", U"申告", U"公表", U"公開", U"業務委託", U"委託料",
    U"委託先", U"社員", U"役員", U"職員", U"従業員", U"満了", U"終了", U"解除", U"解約",
    U"中途解約", U"捺印", U"押印", U"受領", U"理解", U"了承", U"承認", U"確認", U"開示", U"配布",
    U"発見", U"検出", U"済み", U"済", U"開示先", U"開示元", U"開示条件", U"再開示", U"再委託",
    U"特定開示先", U"特定開示元", U"本件特定開示先", U"本件特定開示", U"電子申告", U"電子ファイル",
    U"電子文書", U"連結納税法人", U"個別帰属額届出書", U"通算法人", U"納税法人", U"通算",
};
// clang-format on

// clang-format off
constexpr std::u32string_view DEPT_LIKE_SUFFIXES_LIST[] = {
    U"部", U"課", U"室", U"係", U"本部", U"事業部", U"支社", U"支店", U"グループ", U"チーム",
};
// clang-format on

constexpr std::u32string_view _CLAUSE_PATTERN =
    UR"re(^第[一二三四五六七八九十百千万億兆〇\d０-９壱弐参肆伍陸漆捌玖拾陌佰阡仟萬]+(?:[条條]|項|[号號]|節|章|編|目|款)$)re";

// Separators between the names of a joined candidate (山田・佐藤, 山田、佐藤).
constexpr std::u32string_view JOINED_SEPARATOR_PATTERN = UR"re([\s　・、,&]+)re";

// Copies the terms into strings the set owns. A term found in several lists is stored once: 個人情報
// stands in both the contract-structure and the business-concept table, so a union can be smaller
// than the sum of its tables.
TermSet make_set(std::initializer_list<std::span<const std::u32string_view>> lists) {
    TermSet out;
    for (const auto& list : lists) {
        for (std::u32string_view term : list) out.emplace(term);
    }
    return out;
}

// Exact comparison of the whole string, so the caller strips first. The temporary string is needed
// because TermSet has no transparent hash and cannot look up a view directly.
bool contains(const TermSet& set, std::u32string_view text) {
    return set.count(std::u32string(text)) != 0;
}

// Shorter candidates are never judged by their ending: two-character surnames
// such as 阿部 or 服部 end in a department character.
constexpr size_t MIN_SUFFIX_CANDIDATE = 3;

// Expects text that is already stripped. The length is counted in code points over the entire
// string, not over what precedes the ending, so 申告書 counts as ending in 申告書. Two-character words
// such as 部長 are left to the exact tables.
bool ends_with_any(std::u32string_view stripped, std::span<const std::u32string_view> endings) {
    if (stripped.size() < MIN_SUFFIX_CANDIDATE) return false;
    for (std::u32string_view ending : endings) {
        if (ends_with(stripped, ending)) return true;
    }
    return false;
}

// Compiled on the first call and shared afterwards; the language guarantees a single
// initialisation even when several threads arrive together. The pattern wants 第, at least one
// numeral and exactly one counter: 第十二条 and 第3項 match, while 十二条 and 第一条第二項 do not.
const Regex& clause_regex() {
    static const Regex re{_CLAUSE_PATTERN};
    return re;
}

// The + makes a run of neighbouring separators one match, so "山田、 佐藤" yields two parts with no
// empty one between them. White space is in the class too, so a blank between family and given
// name also splits a candidate.
const Regex& joined_separator_regex() {
    static const Regex re{JOINED_SEPARATOR_PATTERN};
    return re;
}

}  // namespace

// As in the accessors below, the set is filled on the first call and the returned reference stays
// usable by later callers without copying. A change to a table reaches every set whose make_set
// call names it.
const TermSet& LEGAL_TERMS() {
    static const TermSet set = make_set({LEGAL_TERMS_LIST});
    return set;
}

const TermSet& CONTRACT_STRUCTURE_TERMS() {
    static const TermSet set = make_set({CONTRACT_STRUCTURE_TERMS_LIST});
    return set;
}

const TermSet& BUSINESS_CONCEPT_TERMS() {
    static const TermSet set = make_set({BUSINESS_CONCEPT_TERMS_LIST});
    return set;
}

// Built from the tables rather than from the three sets above, so it neither triggers nor depends
// on their construction.
const TermSet& STRUCTURAL_TERMS() {
    static const TermSet set =
        make_set({LEGAL_TERMS_LIST, CONTRACT_STRUCTURE_TERMS_LIST, BUSINESS_CONCEPT_TERMS_LIST});
    return set;
}

const TermSet& ROLE_ONLY_TERMS() {
    static const TermSet set = make_set({ROLE_ONLY_TERMS_LIST});
    return set;
}

const TermSet& DEPARTMENT_TERMS() {
    static const TermSet set = make_set({DEPARTMENT_TERMS_LIST});
    return set;
}

const TermSet& DOCUMENT_TERMS() {
    static const TermSet set = make_set({DOCUMENT_TERMS_LIST});
    return set;
}

const TermSet& COMMON_FALSE_PERSON_TERMS() {
    static const TermSet set = make_set({COMMON_FALSE_PERSON_TERMS_LIST});
    return set;
}

const TermSet& COMMON_FALSE_COMPANY_TERMS() {
    static const TermSet set = make_set({COMMON_FALSE_COMPANY_TERMS_LIST});
    return set;
}

// The false-company table takes no part in this union; is_company_false_positive consults that one
// separately.
const TermSet& NON_PERSON_JOINED_TERMS() {
    static const TermSet set =
        make_set({LEGAL_TERMS_LIST, CONTRACT_STRUCTURE_TERMS_LIST, BUSINESS_CONCEPT_TERMS_LIST,
                  ROLE_ONLY_TERMS_LIST, DEPARTMENT_TERMS_LIST, DOCUMENT_TERMS_LIST,
                  COMMON_FALSE_PERSON_TERMS_LIST});
    return set;
}

// The span views a constant table of string literals with static storage, so it stays valid after
// the call and owns nothing.
std::span<const std::u32string_view> _CONCEPT_SUFFIXES() { return CONCEPT_SUFFIXES_LIST; }

std::span<const std::u32string_view> _DEPT_LIKE_SUFFIXES() { return DEPT_LIKE_SUFFIXES_LIST; }

// Short endings subsume longer ones: 書 already catches 報告書 and 請求書, so dropping a long entry
// changes nothing while 書 remains. Strips by itself, so raw text may be passed. Example: 月次報告 has
// four code points and ends in 報告, hence true.
bool has_business_concept_suffix(std::u32string_view text) {
    return ends_with_any(strip(text), CONCEPT_SUFFIXES_LIST);
}

// Here 部 alone covers 本部 and 事業部 as well. 情報戦略室 is caught by 室 although no table lists it.
bool looks_like_department(std::u32string_view text) {
    return ends_with_any(strip(text), DEPT_LIKE_SUFFIXES_LIST);
}

bool is_clause_marker(std::u32string_view text) {
    std::u32string_view stripped = strip(text);
    // Empty text is no clause marker, so this answers false where the combined predicates below
    // answer true.
    if (stripped.empty()) return false;
    return clause_regex().full_match(stripped);
}

// The test applied to one part of a joined candidate. It repeats the whole-candidate checks
// without splitting again, so there is no recursion.
bool _matches_non_person_joined_set(std::u32string_view text) {
    std::u32string_view stripped = strip(text);
    if (stripped.empty()) return true;
    return contains(NON_PERSON_JOINED_TERMS(), stripped) || is_clause_marker(stripped) ||
           has_business_concept_suffix(stripped) || looks_like_department(stripped);
}

// The whole candidate is judged before its parts because the ending tests depend on length. In
// 山田・契約 the whole has five code points and ends in 契約, so it is rejected here; the part 契約 alone
// would be too short for an ending test and is in no table.
bool is_person_false_positive_extended(std::u32string_view text) {
    std::u32string_view stripped = strip(text);
    if (stripped.empty()) return true;
    if (contains(NON_PERSON_JOINED_TERMS(), stripped)) return true;
    if (is_clause_marker(stripped)) return true;
    if (has_business_concept_suffix(stripped)) return true;
    if (looks_like_department(stripped)) return true;

    // A joined candidate is only as good as its weakest part: one vocabulary
    // word among the names is enough to reject the whole.
    const std::vector<Span> separators = joined_separator_regex().find_all(stripped);
    // Without a separator the only part is the whole candidate, which has just passed the same
    // tests.
    if (separators.empty()) return false;
    size_t part_start = 0;
    // Captures part_start by reference, so each call sees the position the loop last moved it to.
    // Offsets are relative to the stripped view, not to the original text.
    auto part_rejected = [&](size_t end) {
        std::u32string_view part = stripped.substr(part_start, end - part_start);
        // A separator at either edge, as in ・山田, leaves an empty part. It has to be skipped,
        // because _matches_non_person_joined_set answers true for empty text and would reject the
        // whole name.
        return !part.empty() && _matches_non_person_joined_set(part);
    };
    // For 山田・本人・佐藤 the separators are [2, 3) and [5, 6). The part [0, 2) passes, part_start
    // becomes 3, and [3, 5) is 本人, a listed word, so the result is true.
    for (const Span& sep : separators) {
        if (part_rejected(sep.start)) return true;
        part_start = sep.end;
    }
    // The last part has no separator after it, so the loop never reaches it.
    return part_rejected(stripped.size());
}

// No ending test and no splitting happen here: the bare form 株式会社 is rejected because it is
// listed, while 株式会社山田 passes. Department and role words are not consulted, so 営業部 passes as well.
bool is_company_false_positive(std::u32string_view text) {
    std::u32string_view stripped = strip(text);
    if (stripped.empty()) return true;
    return contains(COMMON_FALSE_COMPANY_TERMS(), stripped) ||
           contains(DOCUMENT_TERMS(), stripped) || contains(STRUCTURAL_TERMS(), stripped);
}

}  // namespace mireval
