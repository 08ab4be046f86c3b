// Throughput of a full-size company dictionary: the trie matcher over a long
// contract-like text, against PCRE2 running the same alternation on a prefix
// (the alternation runs at about a thousand characters per second here, far
// too slow for the whole text).
//
// Usage: dict_bench [PCRE2_PREFIX_CHARS]   (default 2000)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <unordered_set>
#include <vector>

#include "dict_matcher.h"
#include "text/regex.h"
#include "text/utf.h"

namespace {

using mireval::Span;
using Clock = std::chrono::steady_clock;

// Generates a dictionary of 50,000 distinct company names and a contract text that mentions some
// of them, then compares two ways of finding them. One seeded generator feeds company_terms first
// and contract_text second, so the text depends on the draws made for the terms. main writes the
// terms to a file, builds the pattern from it and times its trie matcher on the whole text. The
// regex of that same pattern is then compiled and run on a prefix only, and the exit status tells
// whether both found the same matches there.
constexpr size_t TERM_COUNT = 50000;
constexpr size_t TEXT_CHARS = 1000000;

const char* const HEADS[] = {
    "山田", "東和", "北辰", "日本", "大和",   "三光", "中央", "新星", "富士",   "旭",
    "昭和", "平和", "丸和", "東洋", "西日本", "関東", "九州", "北海", "瀬戸内", "湘南",
    "青葉", "桜井", "松本", "高橋", "佐藤",   "鈴木", "伊藤", "渡辺", "中村",   "小林",
    "加藤", "吉田", "朝日", "太陽", "光洋",   "明治", "大正", "協和", "共栄",   "第一",
};
const char* const MIDS[] = {
    "",     "テック",   "システム",   "デジタル", "ネット", "グリーン", "メディカル", "フーズ",
    "ロジ", "エナジー", "クリエイト", "トラスト", "リンク", "ワークス", "ライフ",     "総合",
};
const char* const TRADES[] = {
    "物産",
    "工業",
    "電機",
    "商事",
    "建設",
    "製作所",
    "ホールディングス",
    "精工",
    "化学",
    "開発",
    "興産",
    "不動産",
    "食品",
    "運輸",
    "技研",
    "通信",
    "ソリューションズ",
    "サービス",
    "産業",
    "印刷",
    "製薬",
    "証券",
    "リース",
    "コンサルティング",
    "設計",
    "販売",
    "倉庫",
    "機械",
};
const char* const FORMS[] = {"株式会社", "有限会社", "合同会社", "一般社団法人"};
// Each suffix brings its own leading space, so these terms have a blank inside them, as in "ABC
// Co., Ltd.".
const char* const ASCII_SUFFIXES[] = {" Holdings", " Inc.",  " Corporation",  " Co., Ltd.",
                                      " Partners", " Japan", " Technologies", " LLC"};

std::vector<std::string> company_terms(std::mt19937& rng) {
    // The distribution includes both ends, hence n - 1; n must be at least 1, or the subtraction
    // wraps around.
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    std::unordered_set<std::string> seen;
    std::vector<std::string> terms;
    // Counts distinct terms, so duplicates cost another round. The Japanese parts alone allow 40 ×
    // 16 × 28 × 4 × 2 = 143,360 combinations, well above TERM_COUNT; a much larger count would
    // need longer lists to avoid many repeated draws.
    while (terms.size() < TERM_COUNT) {
        std::string t;
        if (pick(6) == 0) {
            // The length is drawn once, in the initializer, and gives 2 to 5 capital letters; the
            // loop ends when t has grown to it.
            for (size_t len = 2 + pick(4); t.size() < len;) t += static_cast<char>('A' + pick(26));
            t += ASCII_SUFFIXES[pick(std::size(ASCII_SUFFIXES))];
        } else {
            std::string name = std::string(HEADS[pick(std::size(HEADS))]) +
                               MIDS[pick(std::size(MIDS))] + TRADES[pick(std::size(TRADES))];
            const char* form = FORMS[pick(std::size(FORMS))];
            // The legal form stands before or after the name with equal chance, as it does in real
            // company names.
            t = pick(2) ? form + name : name + form;
        }
        // The set only detects repeats; the vector keeps the order of the draws and allows picking
        // a term by index.
        if (seen.insert(t).second) terms.push_back(t);
    }
    return terms;
}

const char* const TITLES[] = {"目的",   "定義",     "委託業務", "報酬", "秘密保持",
                              "再委託", "損害賠償", "契約期間", "解除", "反社会的勢力の排除",
                              "協議"};
const char* const CLAUSES[] = {
    "甲及び乙は、本契約に基づき、誠実に協議のうえ業務を遂行するものとする。",
    "乙は、甲の事前の書面による承諾なく、本件業務の全部又は一部を第三者に再委託してはならない。",
    "本契約の有効期間は、2024年4月1日から2025年3月31日までとし、期間満了の1箇月前までに"
    "いずれの当事者からも申出がないときは、同一条件で1年間更新されるものとする。",
    "甲は、乙に対し、本件業務の対価として月額金500,000円（消費税別）を支払う。",
    "当事者は、相手方の責めに帰すべき事由により損害を被ったときは、その賠償を請求することができる"
    "。",
};

// A contract of numbered articles; every third clause names a counterparty
// from the dictionary so the matcher has real work at realistic density.
std::u32string contract_text(const std::vector<std::string>& terms, std::mt19937& rng) {
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    std::string utf8 = "業務委託契約書\n\n";
    std::u32string text;
    // text grows only when the buffer below is flushed, so the loop can end only right after a
    // flush and no buffered article is lost. The result may exceed TEXT_CHARS by up to about one
    // buffer.
    for (size_t article = 1; text.size() < TEXT_CHARS; ++article) {
        utf8 += "第" + std::to_string(article) + "条（" + TITLES[pick(std::size(TITLES))] + "）\n";
        for (size_t k = 0; k < 3; ++k) {
            if (pick(3) == 0) {
                utf8 += "甲は、" + terms[pick(terms.size())] + "（以下「乙」という。）との間で、";
            }
            utf8 += CLAUSES[pick(std::size(CLAUSES))];
            utf8 += "\n";
        }
        utf8 += "\n";
        // The limit is 65,536 bytes, not characters. Converting in large blocks of whole articles
        // never cuts a UTF-8 sequence in two.
        if (utf8.size() > 1 << 16) {
            text += mireval::from_utf8(utf8);
            utf8.clear();
        }
    }
    return text;
}

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    size_t prefix_chars = 2000;
    if (argc > 1) prefix_chars = std::strtoull(argv[1], nullptr, 10);

    std::mt19937 rng(7);
    const std::vector<std::string> terms = company_terms(rng);
    const std::u32string text = contract_text(terms, rng);

    // The dictionary goes through the same file path as at start-up.
    const auto path = std::filesystem::temp_directory_path() /
                      ("dict_bench_" + std::to_string(::getpid()) + "_custom_companies.txt");
    {
        // The end of this block closes the stream, so the whole file is written out before
        // build_dict_pattern reads it.
        std::ofstream out(path, std::ios::binary);
        for (const auto& t : terms) out << t << '\n';
    }
    auto t0 = Clock::now();
    auto pattern =
        mireval::build_dict_pattern("COMPANY", path.string(), 0.995, "DICT_CUSTOM_COMPANY", true);
    const double build_s = seconds_since(t0);
    // Removed before the null check, so a failed build leaves no file behind either.
    std::filesystem::remove(path);
    if (!pattern) {
        std::fprintf(stderr, "dictionary did not build\n");
        return 1;
    }
    std::printf("terms: %zu, pattern: %zu chars, text: %zu chars\n", pattern->term_count,
                pattern->regex.size(), text.size());
    std::printf("dictionary load + matcher build: %.3f s\n", build_s);

    t0 = Clock::now();
    const std::vector<Span> all = pattern->matcher->find_all(text);
    const double trie_s = seconds_since(t0);
    std::printf("DictMatcher::find_all, whole text: %zu matches in %.3f s, %.0f chars/s\n",
                all.size(), trie_s, text.size() / trie_s);

    // A view into text, not a copy, so text must stay alive and unchanged while it is used.
    const std::u32string_view prefix =
        std::u32string_view(text).substr(0, std::min(prefix_chars, text.size()));
    t0 = Clock::now();
    const mireval::Regex regex(std::u32string_view(pattern->regex));
    const double compile_s = seconds_since(t0);
    t0 = Clock::now();
    const std::vector<Span> pcre = regex.find_all(prefix);
    const double pcre_s = seconds_since(t0);
    std::printf("PCRE2 compile: %.3f s\n", compile_s);
    std::printf("PCRE2 alternation, first %zu chars: %zu matches in %.3f s, %.0f chars/s\n",
                prefix.size(), pcre.size(), pcre_s, prefix.size() / pcre_s);

    // The trie runs again on the prefix itself: the whole-text matches include later ones, and a
    // term that crosses the cut is visible only there.
    const bool agree = pattern->matcher->find_all(prefix) == pcre;
    std::printf("matches on the prefix agree: %s\n", agree ? "yes" : "NO");
    return agree ? 0 : 1;
}
