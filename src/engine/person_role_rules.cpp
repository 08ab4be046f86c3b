#include "person_role_rules.h"

#include <initializer_list>

#include "stopwords.h"
#include "text/utf.h"

namespace mireval {
namespace {

// A name right after a role word must not itself be a company form, a title,
// a department, a clause marker or a reference to the contract; otherwise
// 乙：株式会社… or 甲：代表取締役 would be taken for a person.
constexpr std::u32string_view NAME_EXCLUSIONS =
    UR"re((?:株式会社|有限会社|合同会社|合名会社|合資会社|一般社団|一般財団|公益社団|公益財団|学校法人|医療法人|宗教法人|特定非営利|社会福祉|代表取締役|代表理事|代表者|取締役|執行役|監査役|理事長|会長|社長|副社長|専務|常務|本部長|部長|次長|課長|室長|店長|工場長|主任|係長|主査|主幹|顧問|相談役|営業部|経理部|法務部|総務部|人事部|企画部|開発部|製造部|管理部|広報部|第[一二三四五六七八九十百千万億兆〇\d０-９]+(?:条|項|号|節|章|編|目|款)|第[一二三四五六七八九十百千〇\d０-９]|本契約|本規約|本書|本件|本条|本項|本号|本節|本章|本協定|本覚書|本合意|以下|以上))re";

constexpr std::u32string_view _ROLE1 = UR"re([甲乙丙丁戊己庚辛壬癸])re";
constexpr std::u32string_view PARTY_LABELS = _ROLE1.substr(1, _ROLE1.size() - 2);
constexpr std::u32string_view _ROLE2 = UR"re((?:売主|買主|貸主|借主))re";
constexpr std::u32string_view _ROLE3 =
    UR"re((?:委託者|受託者|委任者|受任者|賃貸人|賃借人|保証人|担当者|代表者|責任者|発注者|受注者|出資者|運営者))re";
constexpr std::u32string_view _ROLE5 = UR"re(連帯保証人)re";
constexpr std::u32string_view _COLON = UR"re([:：])re";
constexpr std::u32string_view _SPACE = UR"re([ 　])re";

// clang-format off
constexpr std::u32string_view TRAILING_ROLES_LIST[] = {
    U"代表取締役", U"代表理事", U"取締役", U"監査役", U"執行役", U"理事長", U"会長", U"社長",
    U"副社長", U"専務", U"常務", U"本部長", U"部長", U"次長", U"課長", U"室長", U"店長", U"工場長",
    U"係長", U"主任", U"主査", U"主幹", U"顧問", U"相談役", U"営業部長", U"経理部長", U"法務部長",
    U"総務部長", U"人事部長", U"企画部長", U"開発部長", U"製造部長", U"管理部長", U"広報部長",
    U"購買担当", U"法務担当", U"総務担当", U"経理担当", U"営業担当", U"人事担当", U"開発担当",
    U"製造担当", U"管理担当", U"広報担当", U"甲側", U"乙側",
};
// clang-format on

// clang-format off
constexpr std::u32string_view EXACT_REJECT_LIST[] = {
    U"代表者", U"担当者", U"委託者", U"受託者", U"委任者", U"受任者", U"売主", U"買主", U"貸主",
    U"借主", U"賃貸人", U"賃借人", U"保証人", U"発注者", U"受注者", U"出資者", U"運営者",
    U"取締役", U"代表取締役", U"代表理事", U"監査役", U"執行役", U"本契約", U"本規約", U"本書",
    U"本件", U"本条", U"本項",
};
// clang-format on

// Only multi-character titles and departments: surnames that end in a single
// department character (宇部, 田部井) must survive this list.
// clang-format off
constexpr std::u32string_view BAD_SUFFIXES_LIST[] = {
    U"営業部", U"経理部", U"法務部", U"総務部", U"人事部", U"企画部", U"開発部", U"製造部",
    U"管理部", U"広報部", U"代表取締役", U"代表理事", U"取締役", U"監査役", U"執行役", U"理事長",
    U"会長", U"社長", U"副社長", U"専務", U"常務", U"本部長", U"部長", U"次長", U"課長", U"室長",
    U"店長", U"工場長", U"係長", U"主任", U"主査", U"主幹", U"顧問", U"相談役",
};
// clang-format on

std::u32string concat(std::initializer_list<std::u32string_view> pieces) {
    std::u32string out;
    for (std::u32string_view p : pieces) out += p;
    return out;
}

const std::u32string& _NAME() {
    static const std::u32string name = concat({U"(?!", NAME_EXCLUSIONS, UR"re()[一-龥]{2,6})re"});
    return name;
}

std::u32string alternation(std::span<const std::u32string_view> words) {
    std::u32string out = U"(?:";
    for (size_t i = 0; i < words.size(); ++i) {
        if (i) out += U'|';
        out += words[i];
    }
    out += U')';
    return out;
}

const std::u32string& _PERSON_TRAILING_ROLES_RE() {
    static const std::u32string re = alternation(TRAILING_ROLES_LIST);
    return re;
}

// Each lookbehind needs one fixed width, so the roles are grouped by the
// total width of role and separator: a party label with colon and space (3)
// shares a lookbehind with a two-character role and colon (3), and so on.
std::vector<PersonRolePattern> build_patterns() {
    const std::u32string& name = _NAME();
    return {
        {"person_role1_colon", concat({U"(?<=", _ROLE1, _COLON, U")", name}), 0.8},
        {"person_role1_space", concat({U"(?<=", _ROLE1, _SPACE, U")", name}), 0.78},
        {"person_w3_role1cs_or_role2c",
         concat({U"(?<=(?:", _ROLE1, _COLON, _SPACE, U"|", _ROLE2, _COLON, U"))", name}), 0.8},
        {"person_w4_role2cs_or_role3c",
         concat({U"(?<=(?:", _ROLE2, _COLON, _SPACE, U"|", _ROLE3, _COLON, U"))", name}), 0.8},
        {"person_w5_role3cs", concat({U"(?<=", _ROLE3, _COLON, _SPACE, U")", name}), 0.8},
        {"person_role3_space", concat({U"(?<=", _ROLE3, _SPACE, U")", name}), 0.78},
        {"person_role5_colon", concat({U"(?<=", _ROLE5, _COLON, U")", name}), 0.8},
        {"person_role5_colon_space", concat({U"(?<=", _ROLE5, _COLON, _SPACE, U")", name}), 0.8},
        {"person_with_role_paren",
         concat({UR"re((?<![一-龥A-Za-z0-9]))re", name, UR"re((?=[ 　]?[（(])re",
                 _PERSON_TRAILING_ROLES_RE(), UR"re([)）]))re"}),
         0.78},
    };
}

// The words that head a form's fields (氏名　住所　電話番号, ｜氏名｜住所｜):
// no part of a name begins with one, and a field heading is no name.
// clang-format off
constexpr std::u32string_view FORM_FIELD_WORDS_LIST[] = {
    U"住所", U"現住所", U"所在地", U"本籍", U"電話", U"携帯", U"生年月日", U"年月日", U"年齢",
    U"性別", U"日付", U"続柄", U"国籍", U"職業", U"勤務先", U"所属", U"役職", U"部署", U"連絡先",
    U"署名", U"氏名", U"捺印", U"押印", U"印", U"備考", U"番号", U"記入", U"項目", U"内容",
    U"区分", U"種別", U"名称",
};
// clang-format on

const std::u32string& FORM_FIELD_WORDS() {
    static const std::u32string re = alternation(FORM_FIELD_WORDS_LIST);
    return re;
}

// A signature or name field names one person, surname and given name, with
// or without a blank between them; an honorific after the name is not part
// of it, and a name never ends inside a run of kanji.
std::vector<PersonRolePattern> build_field_patterns() {
    constexpr std::u32string_view name_char = UR"re((?:(?![様殿])[一-龥々]))re";
    return {
        {"person_after_name_field",
         concat(
             {UR"re((?:署名者?|自署|氏名|担当者?様?|記名押印|記名)(?:[（(](?:自署|自筆|署名)[）)])?)re",
              UR"re((?:[ 　]*[:：][ 　]*|[ 　]+)(?!)re", NAME_EXCLUSIONS, U"|", FORM_FIELD_WORDS(),
              U")(?:", name_char, U"{1,4}[ 　](?!氏|", FORM_FIELD_WORDS(), U")", name_char,
              U"{1,4}|", name_char, UR"re({2,6})(?:(?![一-龥々])|(?=[様殿])))re"}),
         0.82, check_after_field_label},
    };
}

// Where a writer's department or company can stand before の: a unit word,
// a department's stem, or a company with its legal-entity form.
constexpr std::u32string_view SELF_INTRODUCTION_UNIT =
    UR"re((?:[一-龥々ァ-ヶーA-Za-zＡ-Ｚａ-ｚ]{0,12}(?:部|課|室|係|班|局|グループ|チーム|センター|事務所|支店|支社|本社|営業所)|総務|人事|経理|法務|営業|広報|企画|開発|製造|管理|購買|財務|技術|秘書|受付|(?:株式会社|有限会社|合同会社)[一-龥々ァ-ヶーA-Za-z]{1,20}|[一-龥々ァ-ヶーA-Za-z]{1,20}(?:株式会社|有限会社|合同会社)))re";

// A bare です also ends 営業部の方針です; only after a greeting does it
// introduce the writer.
// clang-format off
constexpr std::u32string_view GREETINGS_LIST[] = {
    U"お疲れさまです。", U"お疲れ様です。", U"おつかれさまです。", U"お世話になっております。",
    U"お世話になります。", U"はじめまして。", U"初めまして。",
};
// clang-format on

bool in_list(std::u32string_view text, std::span<const std::u32string_view> list) {
    for (std::u32string_view word : list) {
        if (text == word) return true;
    }
    return false;
}

bool ends_with_any(std::u32string_view text, std::span<const std::u32string_view> list) {
    for (std::u32string_view word : list) {
        if (ends_with(text, word)) return true;
    }
    return false;
}

// A field word, or a compound heading that ends in one (個人番号,
// 連絡先電話, 緊急連絡先氏名). A seal mark is no such ending: 山田押印 is a
// name beside its seal.
bool is_field_heading_word(std::u32string_view word) {
    if (in_list(word, FORM_FIELD_WORDS_LIST)) return true;
    for (std::u32string_view field : FORM_FIELD_WORDS_LIST) {
        if (field.size() >= 2 && !field.ends_with(U'印') && word.size() > field.size() &&
            ends_with(word, field))
            return true;
    }
    return false;
}

// A form's header row or table heading read as a name: every blank-separated
// part of the candidate heads a field, but for a party label (甲　住所).
bool is_form_field_heading(std::u32string_view text) {
    bool heading = false;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_space(text[i])) ++i;
        size_t e = i;
        while (e < text.size() && !is_space(text[e])) ++e;
        const std::u32string_view part = text.substr(i, e - i);
        if (is_field_heading_word(part)) {
            heading = true;
        } else if (!part.empty() &&
                   !(part.size() == 1 && PARTY_LABELS.find(part[0]) != std::u32string_view::npos)) {
            return false;
        }
        i = e;
    }
    return heading;
}

}  // namespace

const std::vector<PersonRolePattern>& PERSON_ROLE_PATTERNS() {
    static const std::vector<PersonRolePattern> patterns = build_patterns();
    return patterns;
}

const std::vector<PersonRolePattern>& PERSON_FIELD_PATTERNS() {
    static const std::vector<PersonRolePattern> patterns = build_field_patterns();
    return patterns;
}

const std::u32string& PERSON_SELF_INTRODUCTION_REGEX() {
    static const std::u32string re =
        concat({UR"re((?m)(?:^|(?<=[。！!　 「])))re", SELF_INTRODUCTION_UNIT, U"の(?!",
                NAME_EXCLUSIONS, U"|", FORM_FIELD_WORDS(),
                UR"re(|担当|所管|管轄)[一-龥々]{2,4}(?=です(?:[。！!
]|$)|と申します|でございます))re"});
    return re;
}

IdVerdict check_self_introduction(std::u32string_view text, size_t start, size_t end,
                                  double score) {
    const size_t no = text.substr(start, end - start).rfind(U'の');
    if (no == std::u32string_view::npos) return {};
    if (text.substr(end).starts_with(U"です")) {
        const std::u32string_view before = strip(text.substr(0, start));
        if (!ends_with_any(before, GREETINGS_LIST)) return {};
    }
    return {true, score, nullptr, no + 1};
}

std::u32string_view PERSON_ROLE_NAME_EXCLUSIONS() { return NAME_EXCLUSIONS; }

std::span<const std::u32string_view> _PERSON_TRAILING_ROLES() { return TRAILING_ROLES_LIST; }

std::span<const std::u32string_view> _PERSON_NAME_EXACT_REJECT() { return EXACT_REJECT_LIST; }

std::span<const std::u32string_view> _PERSON_NAME_BAD_SUFFIXES() { return BAD_SUFFIXES_LIST; }

bool is_person_false_positive(std::u32string_view name) {
    if (name.empty()) return true;
    std::u32string_view stripped = strip(name);
    if (stripped.size() < 2) return true;
    if (in_list(stripped, EXACT_REJECT_LIST)) return true;
    if (ends_with_any(stripped, BAD_SUFFIXES_LIST)) return true;
    if (is_clause_marker(stripped)) return true;
    if (is_form_field_heading(stripped)) return true;
    return is_person_false_positive_extended(stripped);
}

}  // namespace mireval
