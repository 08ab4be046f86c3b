#include "audit_log.h"

#include "utf8_check.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "atomic_io.h"
#include "errors.h"

namespace mireval {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

#ifdef _WIN32
constexpr std::string_view LINE_END = "\r\n";
#else
constexpr std::string_view LINE_END = "\n";
#endif

#ifndef MIREVAL_VERSION
#define MIREVAL_VERSION "0.0.0"
#endif
// The build's own version, as `--version` prints it.
constexpr const char* DEFAULT_APP_VERSION = MIREVAL_VERSION;
constexpr const char* UNKNOWN = "unknown";

// Records are a few levels deep; the bound only keeps a hostile log line from
// exhausting the stack when its hash is recomputed.
constexpr int MAX_DEPTH = 512;

// Where the log-in name is looked up before asking the user database.
constexpr std::array<const char*, 4> LOGIN_NAME_VARIABLES = {"LOGNAME", "USER", "LNAME",
                                                             "USERNAME"};

// The version is fixed when the program starts, not at the first append.
[[maybe_unused]] const std::string& APP_VERSION_AT_START = APP_VERSION();

// Built on first use, so an append made while another source file's statics are still being
// initialised finds a constructed mutex.
std::mutex& append_mutex() {
    static std::mutex mutex;
    return mutex;
}

// u8string() yields char8_t text in C++20, which does not convert to std::string, hence the copy
// byte by byte.
std::string path_text(const fs::path& path) {
    const std::u8string u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
}

// ---------------------------------------------------------------- UTF-8

// The first `n` code points of valid UTF-8 text.
std::string first_chars(std::string_view s, size_t n) {
    // Steps over whole sequences so that a multi-byte character is not cut: for "aéb" and n = 2
    // the index goes 0, 1, 3 and three bytes are returned. A text shorter than n characters comes
    // back whole.
    size_t i = 0;
    for (size_t count = 0; count < n && i < s.size(); ++count) {
        const size_t len = utf8::sequence_length(s, i);
        // A length of 0 counts as one byte, so the loop moves forward whatever the text holds.
        i += len == 0 ? 1 : len;
    }
    return std::string(s.substr(0, i));
}

// True for the empty string as well, since there is then no character to find.
bool is_blank(std::string_view s) {
    return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

// ---------------------------------------------------------- JSON writing

enum class Layout {
    Canonical,  // sorted keys, "," and ":" -- the hash input
    Line,       // insertion order, ", " and ": " -- the stored line
};

void append_string(std::string& out, std::string_view s) {
    static constexpr char HEX[] = "0123456789abcdef";
    if (!utf8::is_valid(s)) throw Error("audit record holds text that is not valid UTF-8");
    out += '"';
    for (char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += "\\u00";
                    out += HEX[(c >> 4) & 0xF];
                    out += HEX[c & 0xF];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

// The shortest digits that read back to `v` (std::to_chars), laid out as
// fixed notation with at least one fraction digit for decimal exponents
// -4..15, and as d[.ddd]e+XX otherwise, with at least two exponent digits.
void append_float(std::string& out, double v) {
    // std::to_chars would give "inf" or "nan" here, which have no exponent for the split below to
    // find.
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    std::array<char, 64> buf;
    const auto res =
        std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
    std::string_view sci(buf.data(), static_cast<size_t>(res.ptr - buf.data()));
    // With the sign gone, sci[0] is the first digit. Negative zero keeps its sign and ends up as
    // -0.0.
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    // Splits the scientific form into bare digits and an exponent: 1234.5 arrives as "1.2345e+03"
    // and leaves digits "12345" and exp 3. A single-digit value such as "1e+22" has no point, so e
    // is 1 and there is nothing more to append.
    const size_t e = sci.find('e');
    std::string digits(1, sci[0]);
    if (e > 1) digits.append(sci.substr(2, e - 2));  // skip the point after the first digit
    const bool negative_exp = sci[e + 1] == '-';
    int magnitude = 0;
    std::from_chars(sci.data() + e + 2, sci.data() + sci.size(), magnitude);
    const int exp = negative_exp ? -magnitude : magnitude;

    // 1.5e-7 has exp -7 and becomes 1.5e-07; 1e16 becomes 1e+16, without a point because there is
    // only one digit.
    if (exp < -4 || exp >= 16) {
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += negative_exp ? "e-" : "e+";
        if (magnitude < 10) out += '0';
        out += std::to_string(magnitude);
    } else if (exp >= 0) {
        // Number of digits before the point. 1234.5 has exp 3, so four digits go before it and "5"
        // after; 100.0 has the single digit "1" and is padded with two zeros to 100.0. The ".0"
        // makes a parser read the value back as a float, so that rewriting it gives the same text
        // and the same hash.
        const auto int_len = static_cast<size_t>(exp) + 1;
        if (digits.size() <= int_len) {
            out += digits;
            out.append(int_len - digits.size(), '0');
            out += ".0";
        } else {
            out.append(digits, 0, int_len);
            out += '.';
            out.append(digits, int_len);
        }
    } else {
        // 0.00012 has exp -4, so three zeros follow the point before the digits "12".
        out += "0.";
        out.append(static_cast<size_t>(-exp - 1), '0');
        out += digits;
    }
}

// Writes a value recursively, with `depth` counting the containers around it: a value inside 512
// containers is still written, one inside 513 throws. Text already added to `out` stays there when
// an Error is thrown, so callers drop the string in that case.
void append_json(std::string& out, const json& v, Layout layout, int depth = 0) {
    if (depth > MAX_DEPTH) throw Error("audit record is nested too deeply");
    const char* item_sep = layout == Layout::Canonical ? "," : ", ";
    const char* key_sep = layout == Layout::Canonical ? ":" : ": ";
    switch (v.type()) {
        case json::value_t::null:
            out += "null";
            return;
        case json::value_t::boolean:
            out += v.get<bool>() ? "true" : "false";
            return;
        case json::value_t::number_integer:
            out += std::to_string(v.get<int64_t>());
            return;
        // nlohmann's parser reads a non-negative integer as unsigned even when the payload held it
        // as signed. Both cases print the same digits, so the hash survives the trip through the
        // file.
        case json::value_t::number_unsigned:
            out += std::to_string(v.get<uint64_t>());
            return;
        case json::value_t::number_float:
            append_float(out, v.get<double>());
            return;
        case json::value_t::string:
            append_string(out, v.get_ref<const std::string&>());
            return;
        case json::value_t::array: {
            out += '[';
            bool first = true;
            for (const json& item : v) {
                if (!first) out += item_sep;
                first = false;
                append_json(out, item, layout, depth + 1);
            }
            out += ']';
            return;
        }
        case json::value_t::object: {
            // Holds pointers into `v`, so that sorting moves neither keys nor values. Sorting
            // makes the hash independent of the order in which the fields were inserted.
            std::vector<std::pair<const std::string*, const json*>> items;
            for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(&it.key(), &*it);
            // Byte order of UTF-8 is code-point order.
            if (layout == Layout::Canonical)
                std::sort(items.begin(), items.end(),
                          [](const auto& a, const auto& b) { return *a.first < *b.first; });
            out += '{';
            bool first = true;
            for (const auto& [key, value] : items) {
                if (!first) out += item_sep;
                first = false;
                append_string(out, *key);
                out += key_sep;
                append_json(out, *value, layout, depth + 1);
            }
            out += '}';
            return;
        }
        case json::value_t::binary:
        case json::value_t::discarded:
            break;
    }
    throw Error("audit record holds a value that JSON cannot carry");
}

// ------------------------------------------------------- record fields

std::string utc_timestamp() {
    using namespace std::chrono;
    const int64_t us = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    // Rounds down for times before 1970 too, which keeps `micro` within 0 to 999999: us = -1 gives
    // secs = -1 and micro = 999999, where plain division would give 0 and -1.
    const int64_t secs = us >= 0 ? us / 1000000 : (us - 999999) / 1000000;
    const auto micro = static_cast<int>(us - secs * 1000000);
    const auto t = static_cast<std::time_t>(secs);
    std::tm tm{};
#ifdef _WIN32
    gmtime_s(&tm, &t);
#else
    gmtime_r(&t, &tm);
#endif
    std::array<char, 48> buf;
    int n =
        std::snprintf(buf.data(), buf.size(), "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    // Padding to six digits keeps the place value: 500 microseconds are written as .000500.
    if (micro != 0)
        n += std::snprintf(buf.data() + n, buf.size() - static_cast<size_t>(n), ".%06d", micro);
    return std::string(buf.data(), static_cast<size_t>(n)) + "+00:00";
}

// Text that is not valid UTF-8 would make the JSON writer throw, so an odd user or host name would
// otherwise block the append.
std::string usable_or_unknown(std::string value) {
    return value.empty() || !utf8::is_valid(value) ? UNKNOWN : value;
}

// The first variable that is set and not empty decides. If its text is not valid UTF-8 the result
// is "unknown"; the later variables and the user database are not tried.
std::string login_name() {
    for (const char* name : LOGIN_NAME_VARIABLES) {
        const char* value = std::getenv(name);
        if (value && *value) return usable_or_unknown(value);
    }
#ifndef _WIN32
    // getpwuid_r puts the strings of the entry into this buffer, so pw_name points into it and is
    // copied before the function returns. A buffer that is too small makes the call fail, and the
    // name is then "unknown".
    std::vector<char> buf(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found) == 0 && found &&
        found->pw_name)
        return usable_or_unknown(found->pw_name);
#endif
    return UNKNOWN;
}

std::string host_name() {
    std::array<char, 256> buf{};
    // The last byte of the zeroed buffer is kept out of the call, so the text is terminated even
    // if a long name is cut.
    if (gethostname(buf.data(), buf.size() - 1) != 0) return UNKNOWN;
    return usable_or_unknown(buf.data());
}

// ------------------------------------------------------- reading records

// A hash field counts when it is "non-empty": missing, null, "", false, 0 and
// empty containers do not. Anything but text is compared by its JSON text.
std::optional<std::string> field_text(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    const json& v = *it;
    if (v.is_string()) {
        const std::string& s = v.get_ref<const std::string&>();
        return s.empty() ? std::nullopt : std::optional<std::string>(s);
    }
    const bool empty = v.is_null() || (v.is_boolean() && !v.get<bool>()) ||
                       (v.is_number() && v.get<double>() == 0) || (v.is_structured() && v.empty());
    if (empty) return std::nullopt;
    // Can throw Error. The tail reader and the verification loop each catch it for the line at
    // hand.
    return _canonical_json(v);
}

// Whether a JSON text opens more than MAX_DEPTH arrays or objects at once.
// Checked on the raw text before parsing, so that no step after it (parsing,
// copying, hashing) ever meets a value deep enough to exhaust the stack.
bool nested_too_deeply(std::string_view text) {
    int depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > MAX_DEPTH) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

// With exceptions off, malformed text gives a discarded value, which is turned into nullopt like
// any JSON that is not an object. The depth test has to come before the parse.
std::optional<json> parse_object(const std::string& line) {
    if (nested_too_deeply(line)) return std::nullopt;
    json value = json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    return value;
}

// The quoting of a text as a single-quoted literal, for error messages.
std::string single_quoted(std::string_view s) {
    // Control characters are escaped so that the message stays on one line. Bytes from 0x80 up
    // pass unchanged, which keeps UTF-8 text intact.
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out = "'";
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\\' || c == '\'') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (u < 0x20 || u == 0x7F) {
            out += "\\x";
            out += HEX[u >> 4];
            out += HEX[u & 0xF];
        } else {
            out += c;
        }
    }
    return out + "'";
}

// nlohmann's messages start with "[json.exception.parse_error.101] ".
std::string parser_message(const std::exception& e) {
    // Cuts the text after the first "] ", and leaves a message without that prefix whole.
    std::string_view text = e.what();
    if (text.rfind("[json.exception.", 0) == 0) {
        const size_t end = text.find("] ");
        if (end != std::string_view::npos) text.remove_prefix(end + 2);
    }
    return std::string(text);
}

struct Verification {
    bool passed = true;
    int64_t total_lines = 0;
    int64_t checked_lines = 0;
    int64_t legacy_lines = 0;
    std::vector<int64_t> broken_lines;
    std::vector<std::string> errors;
    std::string last_hash = GENESIS_HASH;
    // Accepted, but reported: each chained record with prev_hash GENESIS
    // starts a segment, and an unhashed line after the first hashed one could
    // be an inserted record as well as an old one.
    int64_t chained_segments = 0;
    int64_t unhashed_after_chain = 0;
    std::vector<int64_t> segment_starts;
    int64_t first_unhashed_after_chain = 0;
    bool log_missing = false;
    // The chain head's scan only wants the counts: it keeps no messages, so
    // that a long damaged log costs no more to scan than a sound one.
    bool keep_errors = true;

    void fail(int64_t line, const std::string& message) {
        passed = false;
        if (!keep_errors) return;
        errors.push_back("line " + std::to_string(line) + ": " + message);
        if (std::find(broken_lines.begin(), broken_lines.end(), line) == broken_lines.end())
            broken_lines.push_back(line);
    }
    void read_error(const std::string& what) {
        passed = false;
        errors.push_back("file read error: " + what);
    }
    json to_json() const {
        json out = json::object();
        out["passed"] = passed;
        out["total_lines"] = total_lines;
        out["checked_lines"] = checked_lines;
        out["legacy_lines"] = legacy_lines;
        out["broken_lines"] = broken_lines;
        out["errors"] = errors;
        out["last_hash"] = last_hash;
        out["chained_segments"] = chained_segments;
        out["unhashed_after_chain"] = unhashed_after_chain;
        out["warnings"] = warnings();
        return out;
    }
    std::vector<std::string> warnings() const {
        std::vector<std::string> out;
        if (log_missing) out.push_back("the audit log does not exist");
        if (chained_segments > 1) {
            // Only the first few restarts are named; the count says the rest.
            constexpr size_t NAMED = 10;
            std::string lines;
            for (size_t i = 1; i < segment_starts.size() && i <= NAMED; ++i)
                lines += (i > 1 ? ", " : "") + std::to_string(segment_starts[i]);
            if (segment_starts.size() > NAMED + 1) lines += ", ...";
            out.push_back(std::to_string(chained_segments) +
                          " chained segments: the chain starts again from GENESIS at line(s) " +
                          lines);
        }
        if (unhashed_after_chain > 0)
            out.push_back(std::to_string(unhashed_after_chain) +
                          " line(s) without entry_hash after the chain began (first at line " +
                          std::to_string(first_unhashed_after_chain) + ")");
        return out;
    }
};

// Steps for one JSON-object line: legacy count, or the chain test, the hash
// test and the advance of the chain.
void check_chained_line(const json& value, int64_t number, bool& in_chain,
                        std::string& expected_prev, Verification& result, bool check_hashes) {
    // A line without a hash leaves the chain state alone, so the next hashed record still has to
    // link to the last hashed one. The tail reader skips such lines in the same way when it looks
    // for the hash to chain to.
    const std::optional<std::string> stored = field_text(value, "entry_hash");
    if (!stored) {
        ++result.legacy_lines;
        // The old value of the counter is 0 just once, so the line number kept is that of the
        // first such line.
        if (in_chain && result.unhashed_after_chain++ == 0)
            result.first_unhashed_after_chain = number;
        return;
    }

    // A hashed record without a prev_hash is treated as if it said GENESIS and so opens a segment
    // instead of counting as a mismatch.
    const std::string actual_prev = field_text(value, "prev_hash").value_or(GENESIS_HASH);
    // The first hashed record opens a segment even when its prev_hash is wrong; that fault is
    // reported separately below.
    if (!in_chain || actual_prev == GENESIS_HASH) {
        ++result.chained_segments;
        result.segment_starts.push_back(number);
    }
    if (!in_chain) {
        if (actual_prev != GENESIS_HASH)
            result.fail(number, "first chained entry has prev_hash=" +
                                    single_quoted(first_chars(actual_prev, 16)) +
                                    " (expected GENESIS)");
        // Set after a failed start too. A log whose beginning was cut off is thus reported once,
        // and the following records are compared with their predecessors as usual.
        in_chain = true;
    } else if (actual_prev != GENESIS_HASH && actual_prev != expected_prev) {
        result.fail(number, "prev_hash mismatch (expected " + first_chars(expected_prev, 16) +
                                "..., got " + first_chars(actual_prev, 16) + "...)");
    }

    // Without check_hashes the stored hash is compared with itself, so the test passes and no
    // digest is computed. Otherwise prev_hash is part of the hashed text, so changing a link alone
    // also shows up here.
    const std::string computed = check_hashes ? _compute_entry_hash(value) : *stored;
    if (computed != *stored)
        result.fail(number, "entry_hash mismatch (stored " + first_chars(*stored, 16) +
                                "..., computed " + first_chars(computed, 16) + "...)");

    ++result.checked_lines;
    expected_prev = *stored;
    result.last_hash = *stored;
}

// ------------------------------------------------------------ line scan

// What a pass over the log's lines has found so far. Verification (with the
// hashes) and the chain head (without them) take the lines by the same steps.
struct ChainScan {
    Verification result;
    bool in_chain = false;
    std::string expected_prev = GENESIS_HASH;
    int64_t number = 0;
    bool stopped = false;  // a line that is not UTF-8: nothing after it is read
};

void scan_line(ChainScan& scan, std::string_view line, bool check_hashes) {
    ++scan.number;
    Verification& result = scan.result;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!utf8::is_valid(line)) {
        result.read_error("line " + std::to_string(scan.number) + " is not valid UTF-8");
        scan.stopped = true;
        return;
    }
    if (is_blank(line)) return;
    ++result.total_lines;

    if (nested_too_deeply(line)) {
        result.fail(scan.number,
                    "JSON value nested more than " + std::to_string(MAX_DEPTH) + " levels deep");
        return;
    }
    json value;
    try {
        value = json::parse(line);
    } catch (const json::exception& e) {
        result.fail(scan.number, "JSON parse error: " + parser_message(e));
        return;
    }
    if (!value.is_object()) {
        result.fail(scan.number, "not a JSON object");
        return;
    }
    try {
        check_chained_line(value, scan.number, scan.in_chain, scan.expected_prev, result,
                           check_hashes);
    } catch (const Error& e) {
        result.fail(scan.number, e.what());
    }
}

// Whether a last line without its line end is nevertheless a whole record
// (the write stopped just before the line break), rather than a torn one.
bool is_whole_record(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return utf8::is_valid(line) && parse_object(std::string(line)).has_value();
}

std::string sha256_hex(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1)
        throw Error("SHA-256 is not available");
    static constexpr char HEX[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        hex += HEX[digest[i] >> 4];
        hex += HEX[digest[i] & 0xF];
    }
    return hex;
}

// ------------------------------------------------------------ chain head

// The log is read in pieces of this size, so that a long log never has to
// fit in memory to find its head.
constexpr size_t READ_CHUNK = 1 << 20;
// A saved head is trusted only while the log's first bytes and its last
// complete line are still what they were when it was saved; editing the log
// in between is what `verify-audit` finds, not the head.
constexpr uint64_t HEAD_FINGERPRINT_BYTES = 4096;
constexpr int HEAD_INDEX_VERSION = 1;
constexpr uint64_t REREAD_WORTH_SAVING = 1 << 20;

std::string index_path_of(const std::string& log) { return log + ".index"; }

void read_at(int fd, uint64_t offset, size_t length, std::string& out) {
    out.resize(length);
    size_t done = 0;
    while (done < length) {
        const ssize_t n =
            ::pread(fd, out.data() + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Error(std::generic_category().message(errno));
        if (n == 0) throw Error("the log ended while it was read");
        done += static_cast<size_t>(n);
    }
}

std::string sha256_at(int fd, uint64_t offset, uint64_t length) {
    std::string bytes;
    read_at(fd, offset, static_cast<size_t>(length), bytes);
    return sha256_hex(bytes);
}

// The scan of a log's complete lines up to `covered`, with the fingerprints
// by which a saved copy is known to still describe the file.
struct ChainHead {
    ChainScan scan;
    uint64_t covered = 0;
    uint64_t last_line_from = 0;
    std::string head_sha256;
    std::string last_line_sha256;

    ChainHead() { scan.result.keep_errors = false; }

    json to_json() const {
        const Verification& r = scan.result;
        json out = json::object();
        out["version"] = HEAD_INDEX_VERSION;
        out["covered"] = covered;
        out["last_line_from"] = last_line_from;
        out["head_sha256"] = head_sha256;
        out["last_line_sha256"] = last_line_sha256;
        out["lines"] = scan.number;
        out["stopped"] = scan.stopped;
        out["in_chain"] = scan.in_chain;
        out["expected_prev"] = scan.expected_prev;
        out["last_hash"] = r.last_hash;
        out["total_lines"] = r.total_lines;
        out["checked_lines"] = r.checked_lines;
        out["legacy_lines"] = r.legacy_lines;
        out["chained_segments"] = r.chained_segments;
        out["unhashed_after_chain"] = r.unhashed_after_chain;
        out["first_unhashed_after_chain"] = r.first_unhashed_after_chain;
        return out;
    }
    static std::optional<ChainHead> from_json(const json& in) {
        try {
            if (in.at("version").get<int>() != HEAD_INDEX_VERSION) return std::nullopt;
            ChainHead h;
            Verification& r = h.scan.result;
            h.covered = in.at("covered").get<uint64_t>();
            h.last_line_from = in.at("last_line_from").get<uint64_t>();
            h.head_sha256 = in.at("head_sha256").get<std::string>();
            h.last_line_sha256 = in.at("last_line_sha256").get<std::string>();
            h.scan.number = in.at("lines").get<int64_t>();
            h.scan.stopped = in.at("stopped").get<bool>();
            h.scan.in_chain = in.at("in_chain").get<bool>();
            h.scan.expected_prev = in.at("expected_prev").get<std::string>();
            r.last_hash = in.at("last_hash").get<std::string>();
            r.total_lines = in.at("total_lines").get<int64_t>();
            r.checked_lines = in.at("checked_lines").get<int64_t>();
            r.legacy_lines = in.at("legacy_lines").get<int64_t>();
            r.chained_segments = in.at("chained_segments").get<int64_t>();
            r.unhashed_after_chain = in.at("unhashed_after_chain").get<int64_t>();
            r.first_unhashed_after_chain = in.at("first_unhashed_after_chain").get<int64_t>();
            if (h.last_line_from > h.covered) return std::nullopt;
            return h;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

    bool still_describes(int fd, uint64_t size) const {
        if (covered == 0) return true;
        if (size < covered) return false;
        return sha256_at(fd, 0, std::min(covered, HEAD_FINGERPRINT_BYTES)) == head_sha256 &&
               sha256_at(fd, last_line_from, covered - last_line_from) == last_line_sha256;
    }

    // Takes the complete lines from `covered` to `size`; what follows the
    // last line break is left in `tail`.
    void advance(int fd, uint64_t size, std::string& tail) {
        tail.clear();
        if (scan.stopped) return;
        const uint64_t start = covered;
        std::string pending, piece;
        for (uint64_t pos = covered; pos < size;) {
            const auto n = static_cast<size_t>(std::min<uint64_t>(READ_CHUNK, size - pos));
            read_at(fd, pos, n, piece);
            pos += n;
            pending += piece;
            size_t from = 0;
            for (size_t nl = pending.find('\n'); nl != std::string::npos;
                 nl = pending.find('\n', from)) {
                scan_line(scan, std::string_view(pending).substr(from, nl - from), false);
                last_line_from = covered;
                covered += nl + 1 - from;
                from = nl + 1;
                if (scan.stopped) break;
            }
            pending.erase(0, from);
            if (scan.stopped) break;
        }
        if (scan.stopped) return;
        tail = std::move(pending);
        if (covered != start) {
            head_sha256 = sha256_at(fd, 0, std::min(covered, HEAD_FINGERPRINT_BYTES));
            last_line_sha256 = sha256_at(fd, last_line_from, covered - last_line_from);
        }
    }

    // The hash the next record chains to, given the bytes after `covered`.
    std::string last_hash_with(const std::string& tail) const {
        if (tail.empty() || !is_whole_record(tail)) return scan.result.last_hash;
        ChainScan with_tail = scan;
        scan_line(with_tail, tail, false);
        return with_tail.result.last_hash;
    }
};

std::optional<ChainHead> saved_head(const std::string& log) {
    std::ifstream in(fs::path(index_path_of(log)), std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(4096, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));
    const json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!value.is_object()) return std::nullopt;
    return ChainHead::from_json(value);
}

// Only a cache: a head that cannot be saved is found again by the next reader.
void save_head(const std::string& log, const ChainHead& head) {
    try {
        atomic_write_text(fs::path(index_path_of(log)), head.to_json().dump());
    } catch (const std::exception&) {
    }
}

// The head of the open log `fd` of `size` bytes: the saved one brought up to
// date where it still describes the file, otherwise a scan from the start.
// A reader that had to scan saves what it found as well, so that a long log
// without an index is read through once, not by every reader until the next
// append; a saved head only ever describes a prefix of the log, so a save
// that lands after a newer one costs the next reader a short scan, no more.
ChainHead load_head(const std::string& log, int fd, uint64_t size, std::string& tail) {
    std::optional<ChainHead> head = saved_head(log);
    if (!head || !head->still_describes(fd, size)) head.emplace();
    const uint64_t before = head->covered;
    head->advance(fd, size, tail);
    if (head->covered - before >= REREAD_WORTH_SAVING) save_head(log, *head);
    return std::move(*head);
}

// The head as a reader sees the log; nothing when it cannot be opened.
std::optional<ChainHead> reader_head(const std::string& path, std::string& tail) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<ChainHead> head;
    struct stat st {};
    try {
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
            head = load_head(path, fd, static_cast<uint64_t>(st.st_size), tail);
    } catch (const Error&) {
        head.reset();
    }
    ::close(fd);
    return head;
}

// ------------------------------------------------------------ appending

// The log opened for appending, with an exclusive advisory lock held until it
// is closed, so that another program instance cannot chain to the same
// record between our read of the last hash and our write.
class LockedLogFile {
  public:
    explicit LockedLogFile(const fs::path& path) : path_(path_text(path)) {
        fd_ = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        if (fd_ < 0) fail(errno);
        // A file system without advisory locks still gets the appends; the
        // in-process lock keeps this instance's own threads in order.
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~LockedLogFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    LockedLogFile(const LockedLogFile&) = delete;
    LockedLogFile& operator=(const LockedLogFile&) = delete;

    int fd() const { return fd_; }
    uint64_t size() const {
        struct stat st {};
        if (::fstat(fd_, &st) != 0) fail(errno);
        return static_cast<uint64_t>(st.st_size);
    }
    void truncate(uint64_t size) {
        while (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
            if (errno != EINTR) fail(errno);
        }
    }
    void write_all(std::string_view data) {
        while (!data.empty()) {
            const ssize_t n = ::write(fd_, data.data(), data.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                fail(errno);
            }
            data.remove_prefix(static_cast<size_t>(n));
        }
    }
    // Bytes at `size` are either all of `data` or none of it: a write cut
    // short (a full disk) is taken back, so that no torn line is left for
    // the next record to be glued onto.
    void append_whole(uint64_t size, std::string_view data) {
        try {
            write_all(data);
        } catch (const Error&) {
            while (::ftruncate(fd_, static_cast<off_t>(size)) != 0 && errno == EINTR) {
            }
            throw;
        }
    }
    void close() {
        const int rc = ::close(fd_);
        fd_ = -1;
        if (rc != 0) fail(errno);
    }

  private:
    // Takes the error number as an argument, so that it is read before building the message can
    // change errno.
    [[noreturn]] void fail(int err) const {
        throw Error("cannot write audit log " + path_ + ": " +
                    std::generic_category().message(err));
    }

    std::string path_;
    int fd_ = -1;
};

}  // namespace

const std::string& APP_VERSION() {
    // Evaluated once, so later changes to the environment have no effect. A variable that is set
    // but empty gives an empty version, not the default.
    static const std::string version = [] {
        const char* value = std::getenv("MIREVAL_MASKING_APP_VERSION");
        return std::string(value ? value : DEFAULT_APP_VERSION);
    }();
    return version;
}

std::string _canonical_json(const json& value) {
    std::string out;
    append_json(out, value, Layout::Canonical);
    return out;
}

std::string _compute_entry_hash(const json& record) {
    json without = record;
    if (without.is_object()) without.erase("entry_hash");
    return sha256_hex(_canonical_json(without));
}

namespace {

Error unreadable_for_append(const fs::path& file, const std::string& why) {
    return Error("cannot read audit log " + path_text(file) + ": " + why +
                 "; no record was appended, so that the chain does not start again");
}

void add_record_fields(json& record) {
    if (!record.contains("ts")) record["ts"] = utc_timestamp();
    if (!record.contains("chain_version")) record["chain_version"] = CHAIN_VERSION;
    if (!record.contains("app_version")) record["app_version"] = APP_VERSION();
    if (!record.contains("operator")) record["operator"] = login_name();
    if (!record.contains("hostname")) record["hostname"] = host_name();
}

// `record` chained to `prev`, as its stored line.
std::string chained_line(json& record, const std::string& prev) {
    record["prev_hash"] = prev;
    record["entry_hash"] = _compute_entry_hash(record);
    std::string line;
    append_json(line, record, Layout::Line);
    line += LINE_END;
    return line;
}

}  // namespace

std::string _read_last_entry_hash(const std::string& path) {
    std::string tail;
    const std::optional<ChainHead> head = reader_head(path, tail);
    if (!head || head->scan.stopped) return GENESIS_HASH;
    return head->last_hash_with(tail);
}

std::string _read_last_entry_hash_for_append(const std::string& path) {
    const fs::path file(path);
    std::error_code ec;
    const fs::file_status st = fs::status(file, ec);
    if (!fs::exists(st)) return GENESIS_HASH;
    if (fs::is_directory(st))
        throw unreadable_for_append(file, std::generic_category().message(EISDIR));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw unreadable_for_append(file, std::generic_category().message(errno));
    std::string tail;
    std::optional<ChainHead> head;
    std::string error;
    struct stat info {};
    try {
        if (::fstat(fd, &info) != 0) throw Error(std::generic_category().message(errno));
        head = load_head(path, fd, static_cast<uint64_t>(info.st_size), tail);
    } catch (const Error& e) {
        error = e.what();
    }
    ::close(fd);
    if (!head) throw unreadable_for_append(file, error);
    if (head->scan.stopped) throw unreadable_for_append(file, "it is not valid UTF-8");
    return head->last_hash_with(tail);
}

json append_audit_log(const std::string& path, const json& payload) {
    if (!payload.is_object()) throw Error("audit record payload is not a mapping");
    const std::lock_guard<std::mutex> lock(append_mutex());

    const fs::path file(path);
    if (file.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(file.parent_path(), ec);
        if (ec)
            throw Error("cannot create the audit log folder " + path_text(file.parent_path()) +
                        ": " + ec.message());
    }

    json record = payload;
    add_record_fields(record);
    // A record that cannot be serialised must fail before the file is touched.
    _canonical_json(record);

    LockedLogFile log(file);
    const uint64_t size = log.size();
    std::string tail;
    ChainHead head;
    try {
        head = load_head(path, log.fd(), size, tail);
    } catch (const Error& e) {
        throw unreadable_for_append(file, e.what());
    }
    if (head.scan.stopped) throw unreadable_for_append(file, "it is not valid UTF-8");

    // A last line without its line end was left by a write that was cut off
    // (a crash, or a full disk under an older version). Gluing the record
    // onto it would break both lines for good, so the line is mended first
    // and the mending is itself a record of the chain.
    std::string lines;
    uint64_t keep = size;
    std::string prev = head.scan.result.last_hash;
    if (!tail.empty()) {
        json repair = json::object();
        repair["action"] = "audit_log_repair";
        repair["line"] = head.scan.number + 1;
        if (is_whole_record(tail)) {
            repair["repair"] = "line_end_added";
            prev = head.last_hash_with(tail);
            lines = LINE_END;
        } else {
            repair["repair"] = "torn_line_removed";
            repair["removed_bytes"] = tail.size();
            repair["removed_sha256"] = sha256_hex(tail);
            keep = head.covered;
        }
        add_record_fields(repair);
        lines += chained_line(repair, prev);
        prev = repair["entry_hash"].get<std::string>();
    }
    lines += chained_line(record, prev);

    if (keep != size) log.truncate(keep);
    try {
        log.append_whole(keep, lines);
    } catch (const Error&) {
        // The torn bytes go back where they were: the repair did not happen.
        if (keep != size) {
            try {
                log.write_all(tail);
            } catch (const Error&) {
            }
        }
        throw;
    }
    try {
        std::string rest;
        head.advance(log.fd(), keep + lines.size(), rest);
        save_head(path, head);
    } catch (const Error&) {
        // The record is in; the next reader finds the head from the log.
    }
    log.close();
    return record;
}

uint64_t audit_log_end_offset(const std::string& path) {
    std::string tail;
    const std::optional<ChainHead> head = reader_head(path, tail);
    return head ? head->covered : 0;
}

bool audit_log_has_record_after(const std::string& path, uint64_t offset,
                                const std::function<bool(const json&)>& matches) {
    std::ifstream in(fs::path(path), std::ios::binary);
    if (!in || !in.seekg(static_cast<std::streamoff>(offset))) return false;
    std::string line;
    while (std::getline(in, line)) {
        if (nested_too_deeply(line)) continue;
        const json value = json::parse(line, nullptr, /*allow_exceptions=*/false);
        if (value.is_object() && matches(value)) return true;
    }
    return false;
}

namespace {

// The verification steps; without `check_hashes` the records' own hashes are
// taken as stored (only the shape of the chain is wanted).
Verification run_verification(const std::string& path, bool check_hashes) {
    ChainScan scan;
    Verification& result = scan.result;
    std::error_code ec;
    if (!fs::exists(fs::path(path), ec)) {
        result.log_missing = true;
        return result;
    }
    if (fs::is_directory(fs::path(path), ec)) {
        result.read_error(std::generic_category().message(EISDIR));
        return result;
    }

    std::ifstream in(fs::path(path), std::ios::binary);
    if (!in) {
        result.read_error(std::generic_category().message(errno));
        return result;
    }

    std::string line;
    while (!scan.stopped && std::getline(in, line)) scan_line(scan, line, check_hashes);
    if (in.bad()) result.read_error(std::generic_category().message(errno));
    return result;
}

}  // namespace

json verify_audit_log(const std::string& path) { return run_verification(path, true).to_json(); }

json audit_chain_shape(const std::string& path) {
    std::string tail;
    std::optional<ChainHead> head = reader_head(path, tail);
    json out = json::object();
    out["chained_segments"] = 0;
    out["unhashed_after_chain"] = 0;
    if (!head) return out;
    // A last line without its line end counts as the line it is.
    if (!tail.empty() && !head->scan.stopped) scan_line(head->scan, tail, false);
    out["chained_segments"] = head->scan.result.chained_segments;
    out["unhashed_after_chain"] = head->scan.result.unhashed_after_chain;
    return out;
}

std::string _audit_timestamp() { return utc_timestamp(); }

}  // namespace mireval
