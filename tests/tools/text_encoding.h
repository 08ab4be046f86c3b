// Test fixtures in other encodings: UTF-8 text converted with ICU.
#pragma once

#include <gtest/gtest.h>
#include <unicode/ucnv.h>

#include <string>

namespace mireval::fixture {

// `utf8` in `encoding` (an ICU converter name, e.g. "Shift_JIS", "UTF-16LE").
inline std::string encode(const std::string& utf8, const char* encoding) {
    UErrorCode st = U_ZERO_ERROR;
    std::string out(utf8.size() * 4 + 16, '\0');
    const int32_t n = ucnv_convert(encoding, "UTF-8", out.data(), static_cast<int32_t>(out.size()),
                                   utf8.data(), static_cast<int32_t>(utf8.size()), &st);
    EXPECT_TRUE(U_SUCCESS(st));
    out.resize(static_cast<size_t>(n));
    return out;
}

}  // namespace mireval::fixture
