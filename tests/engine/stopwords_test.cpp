/*
 * Pins down the vocabulary sets and the predicates that decide whether a text is a clause marker,
 * a department, a business concept, or something that can't be a person or company name. The first
 * tests fix the sets' sizes, rebuild the unions from their parts and probe exact membership. The
 * later ones feed texts to the predicates, from single endings up to the person test that also
 * looks at the parts of a joined text. Words or endings added to a vocabulary need matching counts
 * here.
 */
#include "stopwords.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "text/utf.h"

namespace mireval {
namespace {

// Holds a reference, so the set has to outlive the row; the name is there for the failure message.
struct SetSize {
    const char* name;
    const TermSet& set;
    size_t expected;
};

// A term shared by several parts counts once in a union: 34 + 37 + 229 is 300, but
// STRUCTURAL_TERMS has 299 because 個人情報 is in two of its parts. A new word in LEGAL_TERMS also
// raises both union counts, unless another part already has it.
TEST(Vocabularies, HaveTheirMemberCounts) {
    const SetSize cases[] = {
        {"LEGAL_TERMS", LEGAL_TERMS(), 34},
        {"CONTRACT_STRUCTURE_TERMS", CONTRACT_STRUCTURE_TERMS(), 37},
        {"BUSINESS_CONCEPT_TERMS", BUSINESS_CONCEPT_TERMS(), 229},
        {"STRUCTURAL_TERMS", STRUCTURAL_TERMS(), 299},
        {"ROLE_ONLY_TERMS", ROLE_ONLY_TERMS(), 40},
        {"ROLE_TITLE_TERMS", ROLE_TITLE_TERMS(), 40},
        {"DEPARTMENT_TERMS", DEPARTMENT_TERMS(), 63},
        {"DOCUMENT_TERMS", DOCUMENT_TERMS(), 35},
        {"COMMON_FALSE_PERSON_TERMS", COMMON_FALSE_PERSON_TERMS(), 32},
        {"COMMON_FALSE_COMPANY_TERMS", COMMON_FALSE_COMPANY_TERMS(), 44},
        {"NON_PERSON_JOINED_TERMS", NON_PERSON_JOINED_TERMS(), 443},
    };
    for (const auto& c : cases) EXPECT_EQ(c.set.size(), c.expected) << c.name;
    // Compares addresses, so the two names must give the same object and not two equal copies.
    EXPECT_EQ(&ROLE_TITLE_TERMS(), &ROLE_ONLY_TERMS());
}

// These lists are plain sequences that could hold an ending twice without any error. Copying the
// views into a set exposes that, because the set compares contents and would come out smaller.
TEST(Vocabularies, SuffixListsHoldDistinctEndings) {
    struct Case {
        const char* name;
        std::span<const std::u32string_view> list;
        size_t expected;
    };
    const Case cases[] = {
        {"_CONCEPT_SUFFIXES", _CONCEPT_SUFFIXES(), 106},
        {"_DEPT_LIKE_SUFFIXES", _DEPT_LIKE_SUFFIXES(), 10},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.list.size(), c.expected) << c.name;
        std::set<std::u32string_view> distinct(c.list.begin(), c.list.end());
        EXPECT_EQ(distinct.size(), c.expected) << c.name;
    }
}

// Checks both directions, so each union must equal its parts exactly. A size check alone would
// miss one term lost and another wrongly added.
TEST(Vocabularies, UnionsHoldEveryMemberOfTheirParts) {
    struct Case {
        const char* name;
        const TermSet& whole;
        // Pointers, because a vector can't hold references. Taking the address works since the
        // accessors return references to sets that already exist.
        std::vector<const TermSet*> parts;
    };
    const Case cases[] = {
        {"STRUCTURAL_TERMS",
         STRUCTURAL_TERMS(),
         {&LEGAL_TERMS(), &CONTRACT_STRUCTURE_TERMS(), &BUSINESS_CONCEPT_TERMS()}},
        {"NON_PERSON_JOINED_TERMS",
         NON_PERSON_JOINED_TERMS(),
         {&STRUCTURAL_TERMS(), &ROLE_ONLY_TERMS(), &DEPARTMENT_TERMS(), &DOCUMENT_TERMS(),
          &COMMON_FALSE_PERSON_TERMS()}},
    };
    for (const auto& c : cases) {
        for (const TermSet* part : c.parts) {
            for (const auto& term : *part) {
                // A failed expectation does not stop the loops, so one run names all the missing
                // terms.
                EXPECT_TRUE(c.whole.count(term)) << c.name << " lacks " << to_utf8(term);
            }
        }
        // Nothing outside the parts may creep into a union.
        for (const auto& term : c.whole) {
            bool found = false;
            for (const TermSet* part : c.parts) found = found || part->count(term);
            EXPECT_TRUE(found) << c.name << " has stray " << to_utf8(term);
        }
    }
}

// Lookup does no width, old-form or blank folding. "(株)" and "（株）" are separate members, and the
// mixed "(株）" is not found, so each spelling that should match needs its own entry.
TEST(Vocabularies, CompareCodePointsExactly) {
    struct Case {
        const char* name;
        const TermSet& set;
        const char32_t* term;
        bool member;
    };
    const Case cases[] = {
        {"half-width bracket form", COMMON_FALSE_COMPANY_TERMS(), U"(株)", true},
        {"full-width bracket form", COMMON_FALSE_COMPANY_TERMS(), U"（株）", true},
        {"enclosed ideograph", COMMON_FALSE_COMPANY_TERMS(), U"㈱", true},
        {"old form", COMMON_FALSE_COMPANY_TERMS(), U"關連會社", true},
        {"no width folding", COMMON_FALSE_COMPANY_TERMS(), U"(株）", false},
        {"old form of 条例", BUSINESS_CONCEPT_TERMS(), U"條例", true},
        {"member with an ideographic comma", BUSINESS_CONCEPT_TERMS(), U"社員、役員、職員", true},
        {"member with a middle dot", BUSINESS_CONCEPT_TERMS(), U"署名・捺印", true},
        {"katakana title", ROLE_ONLY_TERMS(), U"プロジェクトマネージャー", true},
        {"no surrounding blanks in members", DEPARTMENT_TERMS(), U" 営業部", false},
        {"shared by two lists", CONTRACT_STRUCTURE_TERMS(), U"個人情報", true},
        {"shared by two lists", BUSINESS_CONCEPT_TERMS(), U"個人情報", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.set.count(c.term) != 0, c.member) << c.name << ": " << to_utf8(c.term);
    }
}

// Each text goes through both predicates, so a row also shows that an ending of one kind is not
// taken for the other.
struct EndingCase {
    const char32_t* text;
    bool concept_suffix;
    bool department;
};

// The minimum length keeps surnames such as 阿部 from passing as departments because they end in 部,
// while 営業部 with three characters qualifies. Length is counted after stripping: " 阿部 " has four
// characters but still fails.
TEST(Predicates, EndingsNeedThreeCharacters) {
    const EndingCase cases[] = {
        {U"営業部", false, true},
        {U"阿部", false, false},
        {U"資材調達部", false, true},
        {U"月次報告書", true, false},
        {U"地方税", true, false},
        {U"図書", false, false},
        {U"国税", false, false},
        {U"技術情報、業務情報、顧客情報", true, false},
        {U"東日本グループ", false, true},
        {U"　営業部\n", false, true},
        {U" 阿部 ", false, false},
        {U"検収済", true, false},
        {U"山田太郎", false, false},
        {U"", false, false},
        {U"　", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(has_business_concept_suffix(c.text), c.concept_suffix) << to_utf8(c.text);
        EXPECT_EQ(looks_like_department(c.text), c.department) << to_utf8(c.text);
    }
}

// The text must be 第, a number and a unit with nothing else but surrounding blanks, so a heading
// such as "第１条 契約目的" and the sub-number in "第3条の2" fail. Numbers may be ASCII, full-width, kanji,
// old-form kanji or other Unicode digits, as in "第١٢条".
TEST(Predicates, ClauseMarkerIsTheWholeStrippedText) {
    const std::pair<const char32_t*, bool> cases[] = {
        {U"第1条", true},    {U"第二項", true},   {U"第１号", true},   {U"第壱條", true},
        {U"第弐號", true},   {U"第十二章", true}, {U"第3編", true},    {U"第百目", true},
        {U"第萬款", true},   {U"第١٢条", true},   {U" 第3節\n", true}, {U"第１条 契約目的", false},
        {U"第条", false},    {U"第3", false},     {U"3条", false},     {U"第3条の2", false},
        {U"前第3条", false}, {U"第a条", false},   {U"", false},        {U"　", false},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(is_clause_marker(text), expected) << to_utf8(text);
    }
}

// Despite its name this covers more than set lookup: clause markers, concept endings and
// department endings match as well. Blank text matches too, which callers that pass in pieces of a
// text must allow for.
TEST(Predicates, JoinedSetMembership) {
    const std::pair<const char32_t*, bool> cases[] = {
        {U"", true},         {U" \u3000\n", true}, {U"本人", true},       {U"部長", true},
        {U"見積もり", true}, {U"第3条", true},     {U"月次報告書", true}, {U"資材調達部", true},
        {U"山田", false},    {U"阿部", false},     {U"佐藤花子", false},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(_matches_non_person_joined_set(text), expected) << to_utf8(text);
    }
}

struct PersonCase {
    const char32_t* text;
    // True means that the text is not accepted as a person name.
    bool rejected;
    const char* why;
};

// The whole text is judged before it is split. "阿部・服部" has five characters and ends in 部, so it is
// rejected, while "阿部・木村" passes because neither its own ending nor its two-character parts
// qualify. One matching part rejects the whole text. Empty parts have to be skipped, since empty
// text on its own is rejected and "・山田" would otherwise fail.
TEST(Predicates, ExtendedPersonTest) {
    const PersonCase cases[] = {
        {U"", true, "empty"},
        {U" \u3000", true, "blank"},
        {U"\u3000本契約\u3000", true, "vocabulary word after stripping"},
        {U"代表取締役", true, "role word"},
        {U"第5条", true, "clause marker"},
        {U"第１条 契約目的", true, "ends with a concept ending"},
        {U"技術情報、業務情報、顧客情報", true, "whole text ends with 情報"},
        {U"月次報告書", true, "ends with 書"},
        {U"地方税", true, "ends with 税"},
        {U"人事総務部・営業企画部", true, "whole text looks like a department"},
        {U"阿部・服部", true, "whole text is checked before the split"},
        {U"山田・弁護士", true, "one part is a vocabulary word"},
        {U"当社、山田", true, "first part is a vocabulary word"},
        {U"山田 第3条", true, "one part is a clause marker"},
        {U"佐藤&営業", false, "no part qualifies"},
        {U"山田,佐藤&本人", true, "ASCII comma and ampersand separate"},
        {U"阿部・木村", false, "two-character parts are not judged by their ending"},
        {U"山田　太郎", false, "ordinary name with a blank"},
        {U"・山田", false, "empty parts are skipped"},
        {U"図書", false, "two characters are never rejected for their ending"},
        {U"田中部長", false, "titles are left to the person test"},
        {U"佐藤花子", false, "ordinary name"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_person_false_positive_extended(c.text), c.rejected)
            << to_utf8(c.text) << " (" << c.why << ")";
    }
}

// Here a candidate is never rejected for one of its parts: "（株）" alone is refused, but "架空商事（株）"
// passes. Departments and role titles pass as well, so 代表取締役 is accepted here although the person
// test rejects it.
TEST(Predicates, CompanyTestComparesTheWholeCandidate) {
    const std::pair<const char32_t*, bool> cases[] = {
        {U"", true},
        {U"\n ", true},
        {U"株式会社", true},
        {U"（株）", true},
        {U"㈱", true},
        {U"會社法", true},
        {U"\u3000本契約\u3000", true},
        {U"見積書", true},
        {U"損害賠償", true},
        {U"委託料", true},
        {U"株式会社架空商事", false},
        {U"架空商事（株）", false},
        {U"営業部", false},
        {U"代表取締役", false},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(is_company_false_positive(text), expected) << to_utf8(text);
    }
}

}  // namespace
}  // namespace mireval
