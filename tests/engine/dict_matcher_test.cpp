/*
 * Checks two many-term matchers against slower references, then the loading of the dictionaries
 * that feed one of them. DictMatcher has to return the spans PCRE2 gives for the alternation
 * pattern of the same terms, and TermOccurrences the hits of a plain search per term. Both run on
 * fixed cases first and then on random terms from a seeded generator. DictMatcher expects its
 * terms already in alternation order, so the tests that build one directly sort them first. The
 * remaining tests write dictionary files into a temporary folder and follow them through term
 * loading, one pattern record and the standard company and keyword pair.
 */
#include "dict_matcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <unistd.h>

#include "errors.h"
#include "text/utf.h"

namespace mireval {
namespace {

namespace fs = std::filesystem;

using Terms = std::vector<std::u32string>;
using Spans = std::vector<Span>;

// The alternation order that the pattern text uses, so that a matcher built
// here sees the terms as build_dict_pattern hands them over.
Terms in_alternation_order(Terms terms) {
    // Longest escaped form first, because an alternation takes the first alternative that fits:
    // with 山田 ahead of 山田商事 the longer name would not be chosen. The length is that of the escaped
    // text, so "(x)", five characters once escaped, goes before "abcd". The sort is stable, which
    // keeps file order between equal lengths.
    std::stable_sort(terms.begin(), terms.end(), [](const auto& a, const auto& b) {
        return regex_escape(a).size() > regex_escape(b).size();
    });
    return terms;
}

// Brackets around each term and the text keep blanks at the ends, and an empty term, visible in a
// failure message.
std::string describe(const Terms& terms, std::u32string_view text, bool boundaries) {
    std::string out = boundaries ? "with boundaries, terms:" : "without boundaries, terms:";
    for (const auto& t : terms) out += " [" + to_utf8(t) + "]";
    return out + " text: [" + to_utf8(text) + "]";
}

// Gives "(1,4)(6,9)" for two spans and an empty string for none, so the random test can compare
// and print whole results as one value.
std::string spans_str(const Spans& spans) {
    std::string out;
    for (const Span& s : spans) {
        out += '(';
        out += std::to_string(s.start);
        out += ',';
        out += std::to_string(s.end);
        out += ')';
    }
    return out;
}

// A fresh folder per test for dictionary files.
class DictFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process id and the test name keep test processes that run side by side out of each
        // other's files. The removal that follows clears what an earlier run with the same id may
        // have left, and does nothing if the folder is absent.
        dir_ = fs::temp_directory_path() /
               ("dict_matcher_test_" + std::to_string(::getpid()) + "_" + info->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string write(const std::string& name, const std::string& bytes) {
        const fs::path p = dir_ / name;
        // Binary mode keeps CR LF and invalid UTF-8 as given. The stream is a temporary that
        // closes at the end of this statement, so the bytes are written out before the caller gets
        // the path. An existing file of that name is replaced.
        std::ofstream(p, std::ios::binary) << bytes;
        return p.string();
    }

    fs::path dir_;
};

// Spans are half-open and count code points, not bytes or UTF-16 units: ABC in はABC商事と is {1, 4},
// and 𠮷 takes up one position.
struct MatchCase {
    const char* what;
    Terms terms;
    bool boundaries;
    std::u32string text;
    Spans expected;
};

TEST(DictMatcher, FindsWhatTheAlternationFinds) {
    const MatchCase cases[] = {
        {"kana and kanji around a company term", {U"ABC"}, true, U"はABC商事と", {{1, 4}}},
        {"ASCII letter directly after", {U"ABC"}, true, U"ABCDEF", {}},
        {"ASCII digit directly before", {U"ABC"}, true, U"1ABC", {}},
        {"underscore directly after", {U"ABC"}, true, U"ABC_", {}},
        {"full-width letters are no obstacle", {U"ABC"}, true, U"ＸABCＹ", {{1, 4}}},
        {"keyword inside a longer word", {U"機密"}, false, U"機密情報", {{0, 2}}},
        {"no boundaries: inside ASCII letters", {U"ABC"}, false, U"xABCx", {{1, 4}}},
        {"prefix term listed first", {U"ABC", U"ABC商事"}, true, U"ABC商事", {{0, 5}}},
        {"prefix term listed last", {U"ABC商事", U"ABC"}, true, U"ABC商事", {{0, 5}}},
        {"pattern characters are literal",
         {U"Foo (Bar)"},
         true,
         U"Foo Bar FooBar Foo (Bar)",
         {{15, 24}}},
        {"full stop is literal", {U"a.c"}, false, U"abc a.c", {{4, 7}}},
        {"left to right without overlaps",
         {U"ab", U"bc"},
         false,
         U"abc bcab",
         {{0, 2}, {4, 6}, {6, 8}}},
        {"a boundary-blocked longer term leaves the shorter one",
         {U"山田商事", U"山田"},
         true,
         U"山田商事Aと",
         {{0, 2}}},
        {"repeated terms give one match", {U"ABC", U"ABC"}, true, U"ABC", {{0, 3}}},
        {"characters outside the BMP", {U"𠮷野家"}, false, U"吉𠮷野家", {{1, 4}}},
        {"white space inside a term",
         {U"山田 商事", U"山田　商事"},
         false,
         U"山田商事 山田 商事 山田　商事",
         {{5, 10}, {11, 16}}},
        {"empty text", {U"ABC"}, true, U"", {}},
    };
    // The expected spans are checked against the regex as well as the matcher, so the table cannot
    // drift from the pattern's behaviour. For "ab" and "bc" in "abc bcab", the match at 0 uses up
    // the b, so the "bc" at 1 is dropped and the scan goes on to {4, 6} and {6, 8}. In 山田商事Aと the
    // longer name is blocked by the A after it, and 山田, followed by 商, still matches.
    for (const auto& c : cases) {
        const std::u32string pattern = _build_alternation_regex(c.terms, c.boundaries);
        EXPECT_EQ(Regex(std::u32string_view(pattern)).find_all(c.text), c.expected) << c.what;
        // The pattern builder above takes the terms in file order and sorts them itself; the
        // matcher is handed them sorted.
        DictMatcher matcher(in_alternation_order(c.terms), c.boundaries);
        EXPECT_EQ(matcher.find_all(c.text), c.expected) << c.what;
    }
}

struct AlternationCase {
    const char* what;
    Terms terms;
    bool boundaries;
    std::u32string expected;
};

// The fences name ASCII letters, digits and the underscore outright, so kana or kanji next to a
// term does not block it. Escaping comes before sorting: "a.b" grows to four characters and ties
// with "abcd", which stays ahead because it was listed first.
TEST(AlternationRegex, EscapesSortsAndFences) {
    const AlternationCase cases[] = {
        {"boundaries fence the group",
         {U"ABC", U"ABC商事"},
         true,
         UR"re((?<![A-Za-z0-9_])(ABC商事|ABC)(?![A-Za-z0-9_]))re"},
        {"no boundaries", {U"機密"}, false, U"(機密)"},
        {"blank and parentheses escaped", {U"Foo (Bar)"}, false, UR"re((Foo\ \(Bar\)))re"},
        {"equal escaped lengths keep file order", {U"ab", U"cd", U"xy"}, false, U"(ab|cd|xy)"},
        {"sorted by escaped, not raw, length",
         {U"abcd", U"(x)", U"a.b"},
         false,
         UR"re((\(x\)|abcd|a\.b))re"},
        {"repeated terms stay", {U"A", U"A"}, false, U"(A|A)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_utf8(_build_alternation_regex(c.terms, c.boundaries)), to_utf8(c.expected))
            << c.what;
    }
}

// Random small dictionaries over an alphabet of ASCII word characters,
// pattern characters, blanks, kana, kanji and a character outside the BMP,
// with terms that begin other terms and repeated terms; the matcher must give
// exactly PCRE2's matches for the alternation pattern.
TEST(DictMatcher, AgreesWithTheAlternationPattern) {
    const std::u32string alphabet = U"abB_1(.*\\ |-#株会社あ　𠮷";
    // A fixed seed repeats the same dictionaries on each run with a given standard library. The
    // distribution's algorithm is left to the library, so another one may draw different cases.
    std::mt19937 rng(20240401);
    // Returns 0 to n - 1. n must be at least 1, since n - 1 would wrap around for zero and give an
    // index far out of range.
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    auto random_string = [&](size_t max_len) {
        std::u32string s;
        // The length is drawn once, in the loop's initializer, and lies between 1 and max_len, so
        // the result is not empty.
        for (size_t len = 1 + pick(max_len); s.size() < len;) s += alphabet[pick(alphabet.size())];
        return s;
    };

    size_t total_matches = 0;
    for (int round = 0; round < 3000; ++round) {
        Terms terms;
        const size_t count = 1 + pick(8);
        while (terms.size() < count) {
            // The first term has to be a fresh string because the other kinds build on an earlier
            // one: a prefix of it, an extension of it, or a plain repeat. These relations are what
            // make the order of the alternatives matter.
            const size_t kind = terms.empty() ? 0 : pick(4);
            if (kind == 0) {
                terms.push_back(random_string(4));
            } else if (kind == 1) {
                const auto& t = terms[pick(terms.size())];
                // pick(t.size()) needs a term that is not empty, which holds because an empty one
                // is only inserted after this loop. substr makes its copy before the vector can
                // grow, so t is not read after a reallocation.
                terms.push_back(t.substr(0, 1 + pick(t.size())));
            } else if (kind == 2) {
                terms.push_back(terms[pick(terms.size())] + random_string(2));
            } else {
                terms.push_back(terms[pick(terms.size())]);
            }
        }
        // About one round in forty gets an empty term at a random place, so the two sides are also
        // compared on that input.
        if (pick(40) == 0) terms.insert(terms.begin() + pick(terms.size() + 1), U"");
        const bool boundaries = pick(2) == 0;

        const Regex regex(std::u32string_view(_build_alternation_regex(terms, boundaries)));
        const DictMatcher matcher(in_alternation_order(terms), boundaries);
        for (int t = 0; t < 6; ++t) {
            std::u32string text;
            // Zero to twelve pieces, so empty texts occur too. About half the pieces are whole
            // terms, since single random characters alone would seldom spell one.
            for (size_t pieces = pick(13); pieces > 0; --pieces) {
                text += pick(2) ? terms[pick(terms.size())]
                                : std::u32string(1, alphabet[pick(alphabet.size())]);
            }
            const Spans expected = regex.find_all(text);
            const Spans got = matcher.find_all(text);
            // Fatal, so the test ends at the first disagreement with the dictionary and text that
            // caused it, instead of repeating it over thousands of rounds.
            ASSERT_EQ(spans_str(got), spans_str(expected)) << describe(terms, text, boundaries);
            total_matches += expected.size();
        }
    }
    // The generator has to produce matches for the comparison to mean anything.
    EXPECT_GT(total_matches, 10000u);
}

// The occurrences a search for each term in turn gives: from the start, then
// again one character after each hit; as (term, start), sorted.
std::vector<std::pair<size_t, size_t>> searched_term_by_term(const Terms& terms, std::u32string_view text) {
    std::vector<std::pair<size_t, size_t>> out;
    for (size_t t = 0; t < terms.size(); ++t) {
        // find reports an empty string at every position, whereas TermOccurrences is expected to
        // leave empty terms out.
        if (terms[t].empty()) continue;
        // The search resumes one character on, not after the hit, so that overlaps count: ああ in
        // あああああ is found at 0, 1, 2 and 3.
        for (size_t at = text.find(terms[t]); at != std::u32string_view::npos; at = text.find(terms[t], at + 1))
            out.emplace_back(t, at);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// One pass gives the same occurrences, in the order their ends are reached
// (longer terms first at one end, equal terms in the order given).
void expect_same_as_search(const Terms& terms, std::u32string_view text) {
    const auto found = TermOccurrences(terms).find_all(text);
    std::vector<std::pair<size_t, size_t>> got;
    for (size_t i = 0; i < found.size(); ++i) {
        const auto& o = found[i];
        // Checked before o.term is used as an index below. A failing ASSERT leaves only this
        // helper, not the test that called it.
        ASSERT_LT(o.term, terms.size());
        got.emplace_back(o.term, o.start);
        if (i == 0) continue;
        const auto& p = found[i - 1];
        const size_t end = o.start + terms[o.term].size(), prev_end = p.start + terms[p.term].size();
        ASSERT_LE(prev_end, end) << describe(terms, text, false);
        // At a shared end the longer term comes first: 株式会社架空 before 架空. Equal terms must have
        // strictly rising indexes, which also catches one occurrence reported twice.
        if (prev_end == end) {
            ASSERT_GE(terms[p.term].size(), terms[o.term].size()) << describe(terms, text, false);
            if (terms[p.term] == terms[o.term]) {
                ASSERT_LT(p.term, o.term) << describe(terms, text, false);
            }
        }
    }
    // The order has been checked by now. The pass reports by end position and the reference by
    // term, so the pairs are sorted before they are compared.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, searched_term_by_term(terms, text)) << describe(terms, text, false);
}

TEST(TermOccurrences, FindsWhatASearchPerTermFinds) {
    struct Case {
        const char* what;
        Terms terms;
        std::u32string text;
        size_t occurrences;  // how many the search per term gives
    };
    const std::vector<Case> cases = {
        {"one name twice", {U"山田太郎"}, U"山田太郎と山田太郎", 2},
        {"names at both edges of the text", {U"山田", U"鈴木"}, U"山田は鈴木", 2},
        {"the whole text", {U"山田太郎"}, U"山田太郎", 1},
        {"a name that begins a longer one", {U"山田太郎", U"山田"}, U"山田太郎、山田", 3},
        {"a name that ends a longer one", {U"株式会社架空", U"架空"}, U"株式会社架空の架空", 3},
        {"overlapping occurrences of one name", {U"ああ"}, U"あああああ", 4},
        {"overlapping names", {U"田中一", U"一郎"}, U"田中一郎", 2},
        {"a name inside another, not at an edge", {U"鈴木一郎", U"木一"}, U"鈴木一郎", 2},
        {"one text under two types", {U"架空商事", U"架空商事"}, U"架空商事と架空商事", 4},
        {"a suffix link past a dead end", {U"abcd", U"bce", U"c"}, U"abce abcd", 4},
        {"characters outside the BMP", {U"𠮷田", U"田"}, U"𠮷田と𠮷田", 4},
        {"no occurrence", {U"佐藤"}, U"山田太郎", 0},
        {"an empty term is never reported", {U"", U"山"}, U"山田", 1},
        {"empty text", {U"山田"}, U"", 0},
        {"no terms", {}, U"山田", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expect_same_as_search(c.terms, c.text);
        // Pins the reference search to a count worked out by hand, so that both sides cannot be
        // wrong in the same way unnoticed. For "abcd", "bce" and "c" in "abce abcd" it is 4: "bce"
        // and "c" in the first word, "abcd" and "c" in the second. The "bce" is found only if the
        // scan drops from "abc" to its suffix "bc" when the e arrives.
        EXPECT_EQ(searched_term_by_term(c.terms, c.text).size(), c.occurrences);
    }
}

// Random terms over a small alphabet (so that they begin, end and overlap one
// another) and texts built from them.
TEST(TermOccurrences, AgreesWithASearchPerTermOnRandomTerms) {
    const std::u32string alphabet = U"ab山田　𠮷";
    std::mt19937 rng(20270102);
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    size_t total = 0;
    for (int round = 0; round < 2000; ++round) {
        Terms terms;
        for (size_t count = 1 + pick(10); terms.size() < count;) {
            std::u32string t;
            for (size_t len = 1 + pick(5); t.size() < len;) t += alphabet[pick(alphabet.size())];
            // About one term in four, after the first, becomes an earlier term plus one character.
            // t holds at least one character here, so the new term is strictly longer than the one
            // it begins with.
            if (!terms.empty() && pick(4) == 0) t = terms[pick(terms.size())] + t.substr(0, 1);
            terms.push_back(std::move(t));
        }
        std::u32string text;
        for (size_t pieces = pick(20); pieces > 0; --pieces)
            text += pick(2) ? terms[pick(terms.size())] : std::u32string(1, alphabet[pick(alphabet.size())]);
        expect_same_as_search(terms, text);
        // The helper's fatal checks do not end this test, so it stops here after the first failing
        // round.
        if (::testing::Test::HasFailure()) return;
        total += searched_term_by_term(terms, text).size();
    }
    EXPECT_GT(total, 10000u);
}

struct LoadCase {
    const char* what;
    std::string bytes;
    size_t limit;
    Terms expected;
};

TEST_F(DictFiles, LoadTermsReadsOneTermPerLine) {
    const LoadCase cases[] = {
        {"comments and blank lines skipped",
         "# 会社名\n\nABC商事\n  # remark\n   \n\t\nXYZ\n",
         DICT_TERM_LIMIT,
         {U"ABC商事", U"XYZ"}},
        {"white space stripped at both ends, kept inside",
         "  山田 商事　\n\u3000Foo (Bar)\t\n",
         DICT_TERM_LIMIT,
         {U"山田 商事", U"Foo (Bar)"}},
        {"a # inside a term is kept", "A#B\n", DICT_TERM_LIMIT, {U"A#B"}},
        {"CR LF and lone CR line ends", "甲\r\n乙\r丙", DICT_TERM_LIMIT, {U"甲", U"乙", U"丙"}},
        {"repeated terms not merged", "A\nA\n", DICT_TERM_LIMIT, {U"A", U"A"}},
        {"invalid UTF-8 replaced",
         "\xff山田\nab\xe3\x81\n",
         DICT_TERM_LIMIT,
         {U"\uFFFD山田", U"ab\uFFFD"}},
        {"byte-order mark dropped", "\xef\xbb\xbf# comment\nABC\n", DICT_TERM_LIMIT, {U"ABC"}},
        {"limit counts terms, not lines", "# c\nA\n\nB\nC\nD\n", 2, {U"A", U"B"}},
        {"limit zero", "A\n", 0, {}},
        {"empty file", "", DICT_TERM_LIMIT, {}},
    };
    for (const auto& c : cases) {
        // The same file is overwritten for each case. In the invalid UTF-8 case a sequence cut off
        // by the line end becomes a single U+FFFD, and the newline still ends the term.
        const std::string path = write("terms.txt", c.bytes);
        EXPECT_EQ(_load_terms(path, c.limit), c.expected) << c.what;
    }
    // A missing path and a folder both give an empty list rather than an exception.
    EXPECT_TRUE(_load_terms((dir_ / "missing.txt").string()).empty());
    EXPECT_TRUE(_load_terms(dir_.string()).empty()) << "a folder is not a dictionary";
}

TEST_F(DictFiles, BuildDictPatternWithoutTermsGivesNoneAndLogs) {
    const std::string paths[] = {
        (dir_ / "missing.txt").string(),
        write("comments.txt", "# 会社名を1行に1つ\n\n"),
        write("empty.txt", ""),
    };
    // A missing file, one with only comments and one of zero bytes have the same outcome: no
    // pattern, and exactly one log line naming the path.
    for (const auto& path : paths) {
        std::vector<std::string> log;
        auto p = build_dict_pattern("COMPANY", path, 0.995, "DICT_CUSTOM_COMPANY", true, {},
                                    DICT_TERM_LIMIT,
                                    [&](const std::string& line) { log.push_back(line); });
        EXPECT_FALSE(p.has_value()) << path;
        EXPECT_EQ(log, std::vector<std::string>{"dict_matcher: no terms in " + path});
    }
}

TEST_F(DictFiles, BuildDictPatternFillsTheRecord) {
    const std::string path = write("companies.txt", "# c\nABC\nABC商事\nFoo (Bar)\nABC\n");
    std::vector<std::string> log;
    auto p = build_dict_pattern("COMPANY", path, 0.9, "MY_DICT", true, {}, DICT_TERM_LIMIT,
                                [&](const std::string& line) { log.push_back(line); });
    ASSERT_TRUE(p.has_value());
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(p->name, "MY_DICT");
    EXPECT_EQ(p->entity_type, "COMPANY");
    EXPECT_EQ(p->score, 0.9);
    // The repeated ABC is counted, so this is the number of terms loaded, not of distinct ones.
    EXPECT_EQ(p->term_count, 4u);
    EXPECT_EQ(p->description, "ユーザ辞書 companies.txt の COMPANY 候補一致 (4 語)");
    EXPECT_EQ(p->regex, _build_alternation_regex({U"ABC", U"ABC商事", U"Foo (Bar)", U"ABC"}, true));

    ASSERT_TRUE(p->matcher);
    const std::u32string text = U"はABC商事と、ABCDEF、Foo (Bar)、xABC、ABC。";
    // ABC商事 wins over ABC at 1. The ABC in ABCDEF is blocked by the D after it and the one in xABC
    // by the x before it, while the last, between 、 and 。, matches at 30.
    const Spans expected{{1, 6}, {15, 24}, {30, 33}};
    EXPECT_EQ(p->matcher->find_all(text), expected);
    EXPECT_EQ(Regex(std::u32string_view(p->regex)).find_all(text), expected);

    // The limit keeps the first two terms in file order, and sorting comes after. "Foo (Bar)"
    // would sort first by its escaped length, but is cut because it is third in the file.
    auto limited = build_dict_pattern("KEYWORD", path, 0.5, "K", false, std::string("説明"), 2);
    ASSERT_TRUE(limited.has_value());
    EXPECT_EQ(limited->term_count, 2u);
    EXPECT_EQ(limited->description, "説明");
    EXPECT_EQ(limited->regex, U"(ABC商事|ABC)");
}

struct StandardCase {
    const char* what;
    const char* companies;  // nullptr: no file
    const char* keywords;
    std::vector<std::string> names;
    std::vector<std::string> missing;  // files logged as having no terms
};

TEST_F(DictFiles, BuildDictPatternsBuildsTheStandardPair) {
    const StandardCase cases[] = {
        {"both dictionaries",
         "ABC\n",
         "機密\n",
         {"DICT_CUSTOM_COMPANY", "DICT_CUSTOM_KEYWORD"},
         {}},
        {"first-run templates",
         "# comment\n",
         "# comment\n",
         {},
         {"custom_companies.txt", "custom_keywords.txt"}},
        {"keywords only", nullptr, "機密\n", {"DICT_CUSTOM_KEYWORD"}, {"custom_companies.txt"}},
        {"companies only", "ABC\n", "", {"DICT_CUSTOM_COMPANY"}, {"custom_keywords.txt"}},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty folder, or a dictionary written by the case before would
        // stand in for one that should be absent.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // nullptr writes no file and "" writes an empty one; both must end in the same log line.
        if (c.companies) write("custom_companies.txt", c.companies);
        if (c.keywords) write("custom_keywords.txt", c.keywords);
        std::vector<std::string> log;
        auto patterns = build_dict_patterns(dir_.string(),
                                            [&](const std::string& line) { log.push_back(line); });

        std::vector<std::string> names;
        for (const auto& p : patterns) names.push_back(p.name);
        EXPECT_EQ(names, c.names) << c.what;
        std::vector<std::string> expected_log;
        for (const auto& f : c.missing) {
            expected_log.push_back("dict_matcher: no terms in " + (dir_ / f).string());
        }
        EXPECT_EQ(log, expected_log) << c.what;
    }

    // The records of the standard pair, with the text each one must find.
    write("custom_companies.txt", "ABC\n");
    // ABC is in both dictionaries to show how they differ. The company pattern skips ABCDEF
    // because of its boundaries, and the keyword pattern finds ABC inside it.
    write("custom_keywords.txt", "機密\nABC\n");
    auto patterns = build_dict_patterns(dir_.string());
    // Fatal, because the records are taken by index below: companies first, keywords second.
    ASSERT_EQ(patterns.size(), 2u);
    const auto& company = patterns[0];
    EXPECT_EQ(company.entity_type, "COMPANY");
    EXPECT_EQ(company.score, 0.995);
    EXPECT_EQ(company.term_count, 1u);
    EXPECT_EQ(company.description,
              "ユーザ辞書 custom_companies.txt に登録された会社名一致。ASCII境界 "
              "(?<![A-Za-z0-9_])/(?![A-Za-z0-9_]) で英数字内の部分一致のみを抑制 "
              "(日本語前後文脈ではそのまま検出)。");
    EXPECT_EQ(company.matcher->find_all(U"ABCDEF はABC商事"), (Spans{{8, 11}}));
    const auto& keyword = patterns[1];
    EXPECT_EQ(keyword.entity_type, "KEYWORD");
    EXPECT_EQ(keyword.score, 0.99);
    EXPECT_EQ(keyword.term_count, 2u);
    EXPECT_EQ(keyword.description,
              "ユーザ辞書 custom_keywords.txt に登録された任意キーワード一致。境界条件なし "
              "(部分一致を許容)。");
    EXPECT_EQ(keyword.matcher->find_all(U"機密情報 ABCDEF"), (Spans{{0, 2}, {5, 8}}));

    EXPECT_TRUE(build_dict_patterns("").empty());
}

// A user dictionary past the limit fails the load, naming the file and the
// limit, instead of leaving the terms past it in clear; one at the limit loads
// whole.
TEST_F(DictFiles, BuildDictPatternsRefusesADictionaryPastTheLimit) {
    std::string terms;
    for (size_t i = 0; i < DICT_TERM_LIMIT; ++i) terms += "社名" + std::to_string(i) + "\n";
    write("custom_companies.txt", terms);
    const auto patterns = build_dict_patterns(dir_.string());
    ASSERT_EQ(patterns.size(), 1u);
    EXPECT_EQ(patterns[0].term_count, DICT_TERM_LIMIT);
    // Shorter terms such as 社名4 and 社名4999 also begin this text, but a digit follows them and the
    // company boundaries rule them out. The one match is therefore 社名49999, the last line of the
    // file, which shows that the whole file was loaded.
    EXPECT_EQ(patterns[0].matcher->find_all(U"と社名49999と").size(), 1u);

    write("custom_companies.txt", terms + "社名最後\n");
    try {
        build_dict_patterns(dir_.string());
        // Reached only if the load returns normally. An exception of a type other than Error is
        // not caught here and fails the test as well.
        ADD_FAILURE() << "the cut was silent";
    } catch (const Error& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("custom_companies.txt holds more than 50000 terms"), std::string::npos)
            << what;
    }
}

}  // namespace
}  // namespace mireval
