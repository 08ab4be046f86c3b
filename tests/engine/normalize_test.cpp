/*
 * Checks that terms are brought to one form by NFKC, collapsed white space and stripping, and that
 * list lookup compares those forms on both sides.
 */
#include "text/normalize.h"

#include <gtest/gtest.h>

#include "text/utf.h"

namespace mireval {
namespace {

TEST(NormalizeTerm, NfkcWhiteSpaceRunsAndStrip) {
    const std::pair<std::u32string, std::u32string> cases[] = {
        {U"ＡＢＣ１２３", U"ABC123"},
        {U"  山田　　太郎\t", U"山田 太郎"},
        {U"山田太郎", U"山田太郎"},
        {U"ｶﾀｶﾅ", U"カタカナ"},
        {U"㈱架空", U"(株)架空"},
        {U"　\n ", U""},
        {U"a@example.com", U"a@example.com"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(normalize_term(in), out) << to_utf8(in);
}

TEST(InList, ComparesNormalisedForms) {
    const std::vector<std::u32string> allow = {U"ａ＠ｅｘａｍｐｌｅ．ｃｏｍ", U"山田 太郎", U""};
    // Full-width list entries match half-width terms, but an inner blank still counts, so 山田太郎
    // misses 山田 太郎.
    EXPECT_TRUE(in_list(U"a@example.com", allow));
    EXPECT_TRUE(in_list(U"山田　太郎", allow));
    EXPECT_FALSE(in_list(U"山田太郎", allow));
    EXPECT_FALSE(in_list(U"   ", allow));  // an empty term is never on the list
}

}  // namespace
}  // namespace mireval
