#include "cli_text.h"

#include <gtest/gtest.h>

namespace mireval::cli {
namespace {

// What a terminal would act on is shown as an escape; text, Japanese among
// it, passes as it is.
TEST(TerminalSafe, EscapesWhatATerminalWouldActOn) {
    const std::pair<std::string, std::string> cases[] = {
        {"契約書 v2.txt", "契約書 v2.txt"},
        {"a\r[2/2] fake.txt ... done", "a\\r[2/2] fake.txt ... done"},
        {"line\nbreak\ttab", "line\\nbreak\\ttab"},
        {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {std::string("nul\0here", 8), "nul\\x00here"},
        {"del\x7f", "del\\x7f"},
        {"c1\xc2\x9b", "c1\\u009b"},
        {"rtl\xe2\x80\xaetxt.exe", "rtl\\u202etxt.exe"},
        {"bad\xff\xfe", "bad\\xff\\xfe"},
        {"cut\xe5\xb1", "cut\\xe5\\xb1"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(terminal_safe(in), out) << out;
}

}  // namespace
}  // namespace mireval::cli
