// A deterministic, contract-like Japanese corpus for the benchmarks: labels,
// names, companies, addresses, numbers, dates, full-width forms and line
// breaks, repeated with variations until it reaches the requested size.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mireval::bench {

// Appends one article after another to a single string until it holds at least min_chars
// characters. Each article mixes fixed labels with names, companies, addresses and digits drawn
// through the next, name and num lambdas, which share one generator state. The sequence of draws
// therefore decides the whole text: the same seed and size give the same corpus, while adding or
// moving a draw changes everything after it.
inline std::u32string make_contract_corpus(size_t min_chars, uint32_t seed = 12345) {
    static const std::vector<std::u32string> surnames = {U"山田", U"鈴木", U"佐藤", U"田中", U"高橋",
                                                         U"伊藤", U"渡辺", U"中村", U"小林", U"加藤"};
    static const std::vector<std::u32string> given = {U"太郎", U"一郎", U"花子", U"次郎", U"三郎",
                                                      U"美咲", U"健一", U"直子", U"誠", U"裕子"};
    static const std::vector<std::u32string> companies = {U"株式会社架空商事", U"架空物産株式会社",
                                                           U"合同会社仮想技研", U"（株）サンプル工業",
                                                           U"有限会社見本製作所"};
    static const std::vector<std::u32string> addresses = {
        U"東京都千代田区丸の内一丁目1番1号", U"大阪府大阪市北区梅田2-4-9 梅田架空タワー 30F",
        U"神奈川県横浜市西区みなとみらい三丁目3番3号", U"愛知県名古屋市中村区名駅4-5-6"};
    // Each entry carries its own line break, because the loop below appends it without adding one.
    static const std::vector<std::u32string> prose = {
        U"甲及び乙は、本契約に関して知り得た相手方の技術情報、業務情報その他一切の秘密情報を、相手方の書面による承諾なく第三者に開示してはならない。\n",
        U"本契約に関する紛争については、東京地方裁判所を第一審の専属的合意管轄裁判所とする。\n",
        U"乙は、本業務の遂行にあたり、善良なる管理者の注意をもって業務を遂行するものとする。\n",
        U"甲は乙に対し、本業務の対価として月額金５５０，０００円（消費税込み）を支払う。\n",
        U"前項の規定にかかわらず、甲乙協議の上、別途定めることができる。\n"};
    uint32_t state = seed;
    auto next = [&state](size_t n) {
        // Unsigned arithmetic wraps modulo 2^32, which the generator relies on.
        state = state * 1664525u + 1013904223u;
        // The low bits of such a generator repeat after short periods, so they are shifted out
        // before the modulo. n must not be zero.
        return static_cast<size_t>((state >> 8) % n);
    };
    auto name = [&] { return surnames[next(surnames.size())] + given[next(given.size())]; };
    std::u32string digits = U"0123456789";
    std::u32string wide = U"０１２３４５６７８９";
    auto num = [&](size_t n, bool fw) {
        std::u32string s;
        for (size_t i = 0; i < n; ++i) s.push_back((fw ? wide : digits)[next(10)]);
        return s;
    };

    std::u32string out;
    size_t article = 1;
    // The size is tested only between articles, so the result usually runs past min_chars; a
    // request for 0 gives an empty string.
    while (out.size() < min_chars) {
        // Appended piece by piece: GCC 12 warns falsely about `U"..." + string&&`.
        out += U"第";
        out += num(1, false);
        out += U"条（";
        // Odd articles get the first title and even ones the second; the number in the heading is
        // a random digit, unrelated to this counter.
        out += article % 2 ? U"目的" : U"連絡窓口";
        out += U"）\n";
        ++article;
        out += prose[next(prose.size())];
        out += companies[next(companies.size())] + U"（以下「甲」という。）と" +
               companies[next(companies.size())] + U"（以下「乙」という。）は、次のとおり合意する。\n";
        out += U"担当：" + name() + U"\n";
        out += U"代表取締役 " + name() + U"\n";
        out += U"委託者：" + name() + U"\n";
        out += U"住所：" + addresses[next(addresses.size())] + U"\n";
        out += U"電話：0" + num(2, false) + U"-" + num(4, false) + U"-" + num(4, false) + U"\n";
        // Unlike the telephone line, this mixes an ASCII 0 with full-width digits and hyphens.
        out += U"ＦＡＸ：0" + num(2, true) + U"－" + num(4, true) + U"－" + num(4, true) + U"\n";
        out += U"メール：user" + num(3, false) + U"@example.co.jp\n";
        out += U"契約期間：2025年4月1日から2026年3月31日まで\n";
        out += U"法人番号：" + num(13, false) + U"\n";
        out += U"登録番号：T" + num(13, false) + U"\n";
        out += U"口座番号：" + num(7, false) + U"\n";
        out += U"金額：¥" + num(3, false) + U"," + num(3, false) + U"\n";
        out += U"令和" + num(1, false) + U"年" + num(1, false) + U"月" + num(2, false) + U"日\n";
        out += prose[next(prose.size())];
        // A name without a label, split by a full-width space, where name() joins both parts
        // directly.
        out += surnames[next(surnames.size())] + U"　" + given[next(given.size())] + U"\n";
        out += U"印\n\n";
    }
    return out;
}

}  // namespace mireval::bench
