#include "render_rules.h"

#include <unicode/uchar.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "errors.h"
#include "text/regex.h"
#include "text/utf.h"

namespace mireval {

namespace {

namespace fs = std::filesystem;

constexpr char32_t BYTE_ORDER_MARK = U'\uFEFF';

// Paths arrive as UTF-8 whatever the platform's narrow encoding is.
fs::path utf8_path(const std::string& path) {
    return fs::path(std::u8string(path.begin(), path.end()));
}

[[noreturn]] void fail_list(const std::string& path, const std::string& why) {
    throw Error("cannot read place-name list " + path + ": " + why);
}

std::string read_bytes(const std::string& path, const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) fail_list(path, "the file cannot be opened");
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) fail_list(path, "the read failed");
    return std::move(buf).str();
}

// A prefecture written with one or two characters before its suffix; used
// only when the prefecture list does not know the text's prefecture.
const Regex& prefecture_fallback_re() {
    static const Regex re{std::u32string_view(UR"re((?P<pref>..??[都道府県])(?P<rest>.*))re")};
    return re;
}

const Regex& municipality_fallback_re() {
    static const Regex re{std::u32string_view(UR"re(^(.{1,10}?[市区町村]))re")};
    return re;
}

const Regex& era_year_re() {
    static const Regex re{
        std::u32string_view(UR"re((令和|平成|昭和|R|H|S)\s*(\d{1,2}|元)\s*年)re")};
    return re;
}

const Regex& western_date_re() {
    static const Regex re{
        std::u32string_view(UR"re((\d{4})[\/\.\-年]\s*(\d{1,2})[\/\.\-月]\s*(\d{1,2})\s*(日)?)re")};
    return re;
}

std::u32string_view slice(std::u32string_view text, const Span& s) {
    return text.substr(s.start, s.end - s.start);
}

// The month may be written in any script's decimal digits; its value is what
// the reduced date shows.
std::u32string decimal_value(std::u32string_view digits) {
    unsigned value = 0;
    for (char32_t c : digits) {
        const int32_t d = u_charDigitValue(c);
        // A digit newer than the Unicode tables of ICU: show it as written.
        if (d < 0) return std::u32string(digits);
        value = value * 10 + static_cast<unsigned>(d);
    }
    const std::string ascii = std::to_string(value);
    return std::u32string(ascii.begin(), ascii.end());
}

}  // namespace

std::vector<std::u32string> load_list(const std::string& path) {
    const fs::path p = utf8_path(path);
    std::error_code ec;
    const fs::file_status st = fs::status(p, ec);
    if (st.type() == fs::file_type::not_found) return {};
    if (ec) fail_list(path, ec.message());
    if (fs::is_directory(st)) fail_list(path, "the path is a folder");

    const std::string bytes = read_bytes(path, p);
    std::u32string text = from_utf8(bytes);
    // from_utf8 replaces ill-formed sequences silently; a list that does not
    // survive the round trip was not UTF-8 and would yield entries that never
    // fit any address.
    if (to_utf8(text) != bytes) fail_list(path, "the file is not valid UTF-8");
    // Editors on Windows often save UTF-8 with a signature; left in place it
    // would hide the first entry, typically one of the long prefectures.
    if (!text.empty() && text.front() == BYTE_ORDER_MARK) text.erase(0, 1);

    std::vector<std::u32string> entries;
    const std::u32string_view all(text);
    size_t pos = 0;
    while (pos < all.size()) {
        size_t eol = all.find_first_of(U"\r\n", pos);
        if (eol == std::u32string_view::npos) eol = all.size();
        const std::u32string_view line = strip(all.substr(pos, eol - pos));
        if (!line.empty() && line.front() != U'#') entries.emplace_back(line);
        // LF, CR LF and a lone CR all end a line.
        pos = eol;
        if (pos < all.size())
            pos += (all[pos] == U'\r' && pos + 1 < all.size() && all[pos + 1] == U'\n') ? 2 : 1;
    }
    return entries;
}

std::optional<std::u32string> _longest_prefix_match(std::u32string_view s,
                                                    const std::vector<std::u32string>& candidates) {
    for (const std::u32string& c : candidates) {
        if (!c.empty() && starts_with(s, c)) return c;
    }
    return std::nullopt;
}

std::u32string mask_address_granular(std::u32string_view original, std::string_view granularity,
                                     const std::vector<std::u32string>& prefectures,
                                     const std::vector<std::u32string>& municipalities) {
    const std::u32string_view text = strip(original);
    if (text.empty()) return {};
    if (granularity == "FULL_MASK") return U"[ADDRESS]";

    std::u32string pref;
    std::u32string_view rest;
    std::optional<std::u32string> listed;
    if (!prefectures.empty()) listed = _longest_prefix_match(text, prefectures);
    if (listed) {
        pref = *listed;
        rest = text.substr(pref.size());
    } else {
        // The prefecture must open the address; a match further in does not
        // count. The fallback runs to the end of the line only, so an address
        // finding that spills over a line break keeps nothing of the next line.
        std::vector<Span> g;
        if (!prefecture_fallback_re().search_groups(text, 0, g) || g[0].start != 0) {
            return U"[ADDRESS]";
        }
        pref = slice(text, g[1]);
        rest = slice(text, g[2]);
    }

    if (granularity == "UNTIL_PREF") return pref;

    if (!municipalities.empty()) {
        const std::u32string joined = pref + std::u32string(rest);
        const auto city = _longest_prefix_match(joined, municipalities);
        if (city && starts_with(*city, pref)) return *city;
    }

    std::vector<Span> g;
    if (municipality_fallback_re().search_groups(rest, 0, g))
        return pref + std::u32string(slice(rest, g[1]));
    return pref;
}

std::u32string date_granular(std::u32string_view original, std::string_view mode) {
    const std::u32string_view text = strip(original);
    if (mode == "FULL_MASK") return U"[DATE]";

    std::vector<Span> g;
    if (era_year_re().search_groups(text, 0, g)) {
        return std::u32string(slice(text, g[1])) + std::u32string(slice(text, g[2])) + U"年";
    }
    if (western_date_re().search_groups(text, 0, g)) {
        const std::u32string year(slice(text, g[1]));
        if (mode == "YEAR") return year + U"年";
        if (mode == "YM") return year + U"年" + decimal_value(slice(text, g[2])) + U"月";
    }
    return U"[DATE]";
}

bool has_money_context(std::u32string_view text, size_t start, size_t end, size_t window) {
    const size_t n = text.size();
    const size_t lo = start > window ? start - window : 0;
    // Written so that a huge end or window cannot wrap around.
    const size_t hi = (end >= n || n - end <= window) ? n : end + window;
    if (lo >= hi) return false;
    const std::u32string_view around = text.substr(lo, hi - lo);
    for (std::u32string_view word : MONEY_CTX_WORDS) {
        if (around.find(word) != std::u32string_view::npos) return true;
    }
    return false;
}

}  // namespace mireval
