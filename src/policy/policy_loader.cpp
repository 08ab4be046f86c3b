#include "policy_loader.h"

#include "utf8_check.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include "atomic_io.h"

namespace mireval {

const std::string_view POLICY_TEMPLATE = R"(version: 1

global:
  allowlist:
    terms:
      - "甲"
      - "乙"
      - "丙"
      - "丁"

output:
  mode: "LABEL"
  black_min_len: 3
  label_format:
    PERSON: "[PERSON_{n:02d}]"
    COMPANY: "[COMPANY_{n:02d}]"
    ADDRESS: "[ADDRESS]"
    EMAIL: "[EMAIL]"
    PHONE: "[PHONE]"
    MONEY: "[MONEY]"
    DATE: "[DATE]"
    ID: "[ID]"
    MY_NUMBER: "[MY_NUMBER]"
    DRIVER_LICENSE: "[DRIVER_LICENSE]"
    PASSPORT: "[PASSPORT]"
    PENSION_NUMBER: "[PENSION_NUMBER]"
    RESIDENCE_CARD: "[RESIDENCE_CARD]"
    HEALTH_INSURANCE: "[HEALTH_INSURANCE]"
    CREDIT_CARD: "[CREDIT_CARD]"
    BIRTH_DATE: "[BIRTH_DATE]"
    PARTIES: ""
  propagate: true

detection:
  names_in_text: true

review:
  threshold: 0.80

address:
  granularity: "UNTIL_CITY"

pdf:
  japanese_ratio_threshold: 0.20
  max_rects_per_term: 50
  min_term_length: 2

entities:
  - name: "EMAIL"
    enabled: true
    tier: 1
    priority: 100
  - name: "PHONE"
    enabled: true
    tier: 1
    priority: 100
  - name: "ID"
    enabled: true
    tier: 1
    priority: 100
  - name: "MY_NUMBER"
    enabled: true
    tier: 1
    priority: 100
  - name: "DRIVER_LICENSE"
    enabled: true
    tier: 1
    priority: 100
  - name: "PASSPORT"
    enabled: true
    tier: 1
    priority: 100
  - name: "PENSION_NUMBER"
    enabled: true
    tier: 1
    priority: 100
  - name: "RESIDENCE_CARD"
    enabled: true
    tier: 1
    priority: 100
  - name: "HEALTH_INSURANCE"
    enabled: true
    tier: 1
    priority: 100
  - name: "CREDIT_CARD"
    enabled: true
    tier: 1
    priority: 100
  - name: "BIRTH_DATE"
    enabled: true
    tier: 1
    priority: 100
  - name: "PERSON"
    enabled: true
    tier: 1
    priority: 90
  - name: "ADDRESS"
    enabled: true
    tier: 1
    priority: 90
  - name: "COMPANY"
    enabled: true
    tier: 2
    priority: 80
  - name: "MONEY"
    enabled: true
    tier: 2
    priority: 70
  - name: "DATE"
    enabled: true
    tier: 2
    priority: 70
  - name: "KEYWORD"
    enabled: true
    tier: 3
    priority: 60
  - name: "PARTIES"
    enabled: true
    tier: 0
    priority: 10

# Legacy tuning keys are no longer written into new policy files:
#   performance.force_fast
#   performance.fast_threshold_chars
#   performance.nlp_chunk_size
#   performance.nlp_chunk_overlap
# Older files may still hold them; they are accepted and have no effect.
)";

namespace {

namespace fs = std::filesystem;

// A policy is a handful of nested sections. These bounds only stop hostile
// files: an alias that contains itself, or aliases that multiply into a
// billion nodes, would otherwise recurse forever or exhaust memory.
constexpr int MAX_DEPTH = 256;
constexpr size_t MAX_NODES = 1000000;
// A policy file is a few kilobytes of settings and term lists; the bound is
// checked before the file is read, so a huge one costs nothing to refuse.
constexpr uintmax_t MAX_POLICY_BYTES = 4u * 1024 * 1024;

// YAML readers limit an implicit key to 1024 characters; longer keys are
// written in the explicit "? key" form.
constexpr size_t MAX_SIMPLE_KEY_BYTES = 1024;

constexpr std::string_view STR_TAG = "tag:yaml.org,2002:str";
constexpr std::string_view INT_TAG = "tag:yaml.org,2002:int";
constexpr std::string_view FLOAT_TAG = "tag:yaml.org,2002:float";
constexpr std::string_view BOOL_TAG = "tag:yaml.org,2002:bool";
constexpr std::string_view NULL_TAG = "tag:yaml.org,2002:null";
constexpr std::string_view TIMESTAMP_TAG = "tag:yaml.org,2002:timestamp";
constexpr std::string_view MAP_TAG = "tag:yaml.org,2002:map";
constexpr std::string_view SEQ_TAG = "tag:yaml.org,2002:seq";

// The YAML 1.1 plain-scalar vocabularies, in the case forms the type
// definitions list (lower, capitalised, upper).
constexpr std::array<std::string_view, 5> NULL_WORDS = {"", "~", "null", "Null", "NULL"};
constexpr std::array<std::string_view, 9> TRUE_WORDS = {"yes",  "Yes", "YES", "true", "True",
                                                        "TRUE", "on",  "On",  "ON"};
constexpr std::array<std::string_view, 9> FALSE_WORDS = {"no",    "No",  "NO",  "false", "False",
                                                         "FALSE", "off", "Off", "OFF"};

// Words that some YAML reader (1.1, 1.2 core schema) takes for something other
// than text, compared in lower case; a string equal to one is always quoted.
constexpr std::array<std::string_view, 12> RESERVED_WORDS = {
    "y", "n", "yes", "no", "true", "false", "on", "off", "null", "~", "<<", "="};

// Characters that cannot start a plain scalar.
constexpr std::string_view INDICATORS = "-?:,[]{}#&*!|>'\"%@`";

template <size_t N>
bool is_one_of(std::string_view s, const std::array<std::string_view, N>& words) {
    for (std::string_view w : words) {
        if (s == w) return true;
    }
    return false;
}

std::string path_text(const fs::path& path) {
    const std::u8string u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
}

// ---------------------------------------------------------------- UTF-8

// ------------------------------------------- YAML 1.1 plain-scalar resolution

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_digit_(char c) { return is_digit(c) || c == '_'; }
bool is_octal_(char c) { return (c >= '0' && c <= '7') || c == '_'; }
bool is_binary_(char c) { return c == '0' || c == '1' || c == '_'; }
bool is_hex_(char c) { return is_digit_(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_sign(char c) { return c == '-' || c == '+'; }

// A read position in a scalar, for matching the fixed YAML 1.1 number forms.
struct Cursor {
    std::string_view s;
    size_t i = 0;

    bool at_end() const { return i == s.size(); }
    bool eat(char c) {
        if (i < s.size() && s[i] == c) return ++i, true;
        return false;
    }
    bool eat_if(bool (*pred)(char)) {
        if (i < s.size() && pred(s[i])) return ++i, true;
        return false;
    }
    size_t eat_while(bool (*pred)(char)) {
        const size_t from = i;
        while (i < s.size() && pred(s[i])) ++i;
        return i - from;
    }
    bool eat_word(std::string_view w) {
        if (s.substr(i, w.size()) == w) return i += w.size(), true;
        return false;
    }
};

// `(?::[0-5]?[0-9])+`: one or more base-60 digit groups. A group is followed
// by ":", "." or the end, never by another digit, so its digit run decides it.
bool eat_base60_groups(Cursor& c) {
    size_t groups = 0;
    while (c.eat(':')) {
        const size_t from = c.i;
        const size_t n = c.eat_while(is_digit);
        if (n == 0 || n > 2 || (n == 2 && c.s[from] > '5')) return false;
        ++groups;
    }
    return groups > 0;
}

// `([eE][-+][0-9]+)?` followed by the end of the scalar.
bool eat_exponent_to_end(Cursor& c) {
    if (c.at_end()) return true;
    if (!(c.eat('e') || c.eat('E'))) return false;
    if (!c.eat_if(is_sign)) return false;
    return c.eat_while(is_digit) > 0 && c.at_end();
}

bool is_int_form(std::string_view s) {
    Cursor start{s};
    start.eat_if(is_sign);
    {
        Cursor c = start;  // 0b[0-1_]+
        if (c.eat_word("0b") && c.eat_while(is_binary_) > 0 && c.at_end()) return true;
    }
    {
        Cursor c = start;  // 0x[0-9a-fA-F_]+
        if (c.eat_word("0x") && c.eat_while(is_hex_) > 0 && c.at_end()) return true;
    }
    {
        Cursor c = start;  // 0[0-7_]+ and 0
        if (c.eat('0') && (c.at_end() || (c.eat_while(is_octal_) > 0 && c.at_end()))) return true;
    }
    Cursor c = start;  // [1-9][0-9_]* with an optional base-60 tail
    if (c.at_end() || c.s[c.i] < '1' || c.s[c.i] > '9') return false;
    c.eat_while(is_digit_);
    return c.at_end() || (eat_base60_groups(c) && c.at_end());
}

bool is_float_form(std::string_view s) {
    Cursor start{s};
    start.eat_if(is_sign);
    {
        Cursor c = start;  // [0-9][0-9_]*\.[0-9_]*(exp)?
        if (c.eat_if(is_digit)) {
            c.eat_while(is_digit_);
            Cursor b = c;  // base-60 form: [0-9][0-9_]*(:..)+\.[0-9_]*
            if (c.eat('.')) {
                c.eat_while(is_digit_);
                if (eat_exponent_to_end(c)) return true;
            } else if (eat_base60_groups(b) && b.eat('.')) {
                b.eat_while(is_digit_);
                if (b.at_end()) return true;
            }
        }
    }
    {
        Cursor c{s};  // \.[0-9][0-9_]*(exp)? -- no sign in this form
        if (c.eat('.') && c.eat_if(is_digit)) {
            c.eat_while(is_digit_);
            if (eat_exponent_to_end(c)) return true;
        }
    }
    Cursor c = start;  // [-+]?\.(inf|Inf|INF)
    if (c.eat('.') && (c.eat_word("inf") || c.eat_word("Inf") || c.eat_word("INF")) && c.at_end())
        return true;
    c = Cursor{s};  // \.(nan|NaN|NAN)
    return c.eat('.') && (c.eat_word("nan") || c.eat_word("NaN") || c.eat_word("NAN")) &&
           c.at_end();
}

enum class ScalarKind { Null, Bool, Int, Float, Text };

ScalarKind classify_plain(std::string_view s) {
    if (is_one_of(s, NULL_WORDS)) return ScalarKind::Null;
    if (is_one_of(s, TRUE_WORDS) || is_one_of(s, FALSE_WORDS)) return ScalarKind::Bool;
    if (is_float_form(s)) return ScalarKind::Float;
    if (is_int_form(s)) return ScalarKind::Int;
    return ScalarKind::Text;
}

// A failure while turning the parsed document into a policy; the loader adds
// the file name and the position.
struct ConvertFailure {
    std::string message;
    YAML::Mark mark;
};

std::string without_underscores(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c != '_') out += c;
    }
    return out;
}

// Integers beyond 64 bits have no JSON integer form; they keep their value as
// closely as a float can.
Policy make_integer(bool negative, uint64_t magnitude, bool overflow, double approx) {
    if (!overflow) {
        if (!negative) {
            if (magnitude <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
                return static_cast<int64_t>(magnitude);
            return magnitude;
        }
        if (magnitude <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return -static_cast<int64_t>(magnitude);
        if (magnitude == static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1)
            return std::numeric_limits<int64_t>::min();
    }
    return negative ? -approx : approx;
}

struct Accumulator {
    uint64_t value = 0;
    bool overflow = false;
    double approx = 0;

    void push(unsigned base, unsigned digit) {
        approx = approx * base + digit;
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / base) overflow = true;
        value = value * base + digit;
    }
};

std::optional<unsigned> digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return std::nullopt;
}

// The YAML 1.1 int constructor: underscores are ignored, "0b" binary, "0x"
// hexadecimal, a leading 0 octal, ":" groups base 60.
std::optional<Policy> construct_int(std::string_view text) {
    std::string s = without_underscores(text);
    bool negative = false;
    if (!s.empty() && is_sign(s[0])) {
        negative = s[0] == '-';
        s.erase(0, 1);
    }
    if (s.empty()) return std::nullopt;
    unsigned base = 10;
    std::string_view digits = s;
    if (s.rfind("0b", 0) == 0) {
        base = 2, digits.remove_prefix(2);
    } else if (s.rfind("0x", 0) == 0) {
        base = 16, digits.remove_prefix(2);
    } else if (s.size() > 1 && s[0] == '0') {
        base = 8, digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    Accumulator acc;
    if (base == 10 && digits.find(':') != std::string_view::npos) {
        // Base 60: the first group is a plain decimal, each later one a digit
        // of base 60.
        size_t from = 0;
        while (true) {
            const size_t colon = digits.find(':', from);
            const std::string_view part = digits.substr(from, colon - from);
            if (part.empty()) return std::nullopt;
            unsigned group = 0;
            for (char c : part) {
                if (!is_digit(c)) return std::nullopt;
                if (from == 0) {
                    acc.push(10, c - '0');
                } else {
                    group = group * 10 + (c - '0');
                    if (group >= 60) return std::nullopt;
                }
            }
            if (from != 0) acc.push(60, group);
            if (colon == std::string_view::npos) break;
            from = colon + 1;
        }
        return make_integer(negative, acc.value, acc.overflow, acc.approx);
    }
    for (char c : digits) {
        const std::optional<unsigned> d = digit_value(c);
        if (!d || *d >= base) return std::nullopt;
        acc.push(base, *d);
    }
    return make_integer(negative, acc.value, acc.overflow, acc.approx);
}

std::optional<double> parse_decimal(std::string_view s) {
    double v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (end != s.data() + s.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        const size_t e = s.find_first_of("eE");
        const bool tiny = e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-';
        return tiny ? 0.0 : std::numeric_limits<double>::infinity();
    }
    if (ec != std::errc()) return std::nullopt;
    return v;
}

// The YAML 1.1 float constructor: underscores are ignored, ".inf" / ".nan"
// in any case, ":" groups base 60.
std::optional<double> construct_float(std::string_view text) {
    std::string s = without_underscores(text);
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    double sign = 1;
    if (!s.empty() && is_sign(s[0])) {
        sign = s[0] == '-' ? -1 : 1;
        s.erase(0, 1);
    }
    if (s == ".inf") return sign * std::numeric_limits<double>::infinity();
    if (s == ".nan") return std::numeric_limits<double>::quiet_NaN();
    if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
    if (s.find(':') == std::string::npos) {
        const std::optional<double> v = parse_decimal(s);
        if (!v) return std::nullopt;
        return sign * *v;
    }
    double value = 0;
    size_t from = 0;
    while (true) {
        const size_t colon = s.find(':', from);
        const std::optional<double> part =
            parse_decimal(std::string_view(s).substr(from, colon - from));
        if (!part) return std::nullopt;
        value = value * 60 + *part;
        if (colon == std::string::npos) break;
        from = colon + 1;
    }
    return sign * value;
}

Policy resolve_plain(const std::string& s, const YAML::Mark& mark) {
    switch (classify_plain(s)) {
        case ScalarKind::Null:
            return nullptr;
        case ScalarKind::Bool:
            return is_one_of(s, TRUE_WORDS);
        case ScalarKind::Int:
            if (std::optional<Policy> v = construct_int(s)) return *v;
            throw ConvertFailure{"'" + s + "' is not a valid integer", mark};
        case ScalarKind::Float:
            if (std::optional<double> v = construct_float(s)) return *v;
            throw ConvertFailure{"'" + s + "' is not a valid number", mark};
        case ScalarKind::Text:
            break;
    }
    return s;
}

// An explicitly tagged scalar ("!!int 3"): converted as that type asks.
Policy construct_tagged(const std::string& tag, const std::string& s, const YAML::Mark& mark) {
    if (tag == STR_TAG || tag == TIMESTAMP_TAG) return s;
    if (tag == NULL_TAG) return nullptr;
    if (tag == BOOL_TAG) {
        std::string lower = s;
        for (char& c : lower) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        if (lower == "yes" || lower == "true" || lower == "on") return true;
        if (lower == "no" || lower == "false" || lower == "off") return false;
    } else if (tag == INT_TAG) {
        if (std::optional<Policy> v = construct_int(s)) return *v;
    } else if (tag == FLOAT_TAG) {
        if (std::optional<double> v = construct_float(s)) return *v;
    } else {
        throw ConvertFailure{"unsupported tag '" + tag + "'", mark};
    }
    throw ConvertFailure{"'" + s + "' cannot be read as " + tag, mark};
}

// --------------------------------------------------- document -> Policy

class Converter {
  public:
    explicit Converter(bool aliases) : aliases_(aliases) {}

    // Where the last scalar of the document starts, when it carries a tag
    // (quoted scalars carry "!"); see quote_is_closed.
    std::optional<YAML::Mark> last_tagged_scalar() const { return last_tagged_; }

    Policy convert(const YAML::Node& node, int depth) {
        if (depth > MAX_DEPTH)
            throw ConvertFailure{"nested more than " + std::to_string(MAX_DEPTH) + " levels deep",
                                 node.Mark()};
        if (++nodes_ > MAX_NODES)
            throw ConvertFailure{"more than " + std::to_string(MAX_NODES) + " values" +
                                     (aliases_ ? " after expanding aliases" : ""),
                                 node.Mark()};
        switch (node.Type()) {
            case YAML::NodeType::Null:
                return nullptr;
            case YAML::NodeType::Scalar:
                return scalar(node);
            case YAML::NodeType::Sequence: {
                check_collection_tag(node, SEQ_TAG);
                Policy out = Policy::array();
                for (const YAML::Node& item : node) out.push_back(convert(item, depth + 1));
                return out;
            }
            case YAML::NodeType::Map:
                check_collection_tag(node, MAP_TAG);
                return mapping(node, depth);
            case YAML::NodeType::Undefined:
                break;
        }
        throw ConvertFailure{"unexpected empty node", node.Mark()};
    }

  private:
    size_t nodes_ = 0;
    bool aliases_ = false;
    int last_pos_ = -1;
    std::optional<YAML::Mark> last_tagged_;

    void note_scalar(const YAML::Node& node) {
        const YAML::Mark mark = node.Mark();
        if (mark.pos < last_pos_) return;
        last_pos_ = mark.pos;
        last_tagged_.reset();
        if (node.Tag() != "?") last_tagged_ = mark;
    }

    Policy scalar(const YAML::Node& node) {
        note_scalar(node);
        const std::string& text = node.Scalar();
        if (!utf8::is_valid(text)) throw ConvertFailure{"a text is not valid UTF-8", node.Mark()};
        const std::string& tag = node.Tag();
        if (tag == "?") return resolve_plain(text, node.Mark());
        if (tag == "!") return text;  // quoted
        return construct_tagged(tag, text, node.Mark());
    }

    static void check_collection_tag(const YAML::Node& node, std::string_view expected) {
        const std::string& tag = node.Tag();
        if (tag.empty() || tag == "?" || tag == "!" || tag == expected) return;
        throw ConvertFailure{"unsupported tag '" + tag + "'", node.Mark()};
    }

    // Keys become text as written; JSON keys cannot be numbers or booleans.
    std::string key_text(const YAML::Node& key) {
        if (key.IsNull()) return "null";
        if (!key.IsScalar())
            throw ConvertFailure{"a mapping key is a list or mapping, not a text", key.Mark()};
        note_scalar(key);
        if (!utf8::is_valid(key.Scalar()))
            throw ConvertFailure{"a key is not valid UTF-8", key.Mark()};
        return key.Scalar();
    }

    static bool is_merge_key(const YAML::Node& key) {
        return key.IsScalar() && key.Tag() == "?" && key.Scalar() == "<<";
    }

    // Merge keys ("<<: *defaults") as a YAML 1.1 safe loader applies them:
    // merged entries come first, in the order given, and the mapping's own
    // entries override them; of several merged mappings the first one wins.
    Policy mapping(const YAML::Node& node, int depth) {
        std::vector<Policy> merged;
        std::vector<std::pair<std::string, Policy>> own;
        for (const auto& kv : node) {
            if (is_merge_key(kv.first)) {
                Policy value = convert(kv.second, depth + 1);
                if (value.is_object()) {
                    merged.push_back(std::move(value));
                } else if (value.is_array()) {
                    for (auto it = value.rbegin(); it != value.rend(); ++it) {
                        if (!it->is_object())
                            throw ConvertFailure{
                                "a merge key ('<<') lists something that is "
                                "not a mapping",
                                kv.first.Mark()};
                        merged.push_back(std::move(*it));
                    }
                } else {
                    throw ConvertFailure{
                        "a merge key ('<<') must hold a mapping or a list of "
                        "mappings",
                        kv.first.Mark()};
                }
                continue;
            }
            own.emplace_back(key_text(kv.first), convert(kv.second, depth + 1));
        }
        Policy out = Policy::object();
        for (Policy& m : merged) {
            for (auto& [k, v] : m.items()) out[k] = std::move(v);
        }
        // A repeated key keeps its first position and its last value.
        for (auto& [k, v] : own) out[k] = std::move(v);
        return out;
    }
};

bool is_blank_or_break(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// yaml-cpp accepts a quoted scalar that is still open when the file ends
// after a line break, and silently takes the rest of the file as its text.
// Such a scalar is always the document's last one, so checking that one in
// the source text is enough.
bool quote_is_closed(std::string_view text, size_t pos) {
    size_t i = pos;
    while (i < text.size() && (text[i] == '!' || text[i] == '&')) {  // tag, anchor
        while (i < text.size() && !is_blank_or_break(text[i])) ++i;
        while (i < text.size() && is_blank_or_break(text[i])) ++i;
    }
    if (i >= text.size() || (text[i] != '"' && text[i] != '\'')) return true;
    const char quote = text[i++];
    while (i < text.size()) {
        const char c = text[i++];
        if (quote == '"' && c == '\\') {
            ++i;
        } else if (c == quote) {
            if (quote == '\'' && i < text.size() && text[i] == '\'') {
                ++i;  // '' is an escaped single quote
            } else {
                return true;
            }
        }
    }
    return false;
}

[[noreturn]] void throw_not_yaml(const fs::path& path, const YAML::Mark& mark,
                                 const std::string& reason) {
    throw PolicyError("policy file is not valid YAML: " + path_text(path) + ": line " +
                      std::to_string(mark.line + 1) + ", column " +
                      std::to_string(mark.column + 1) + ": " + reason);
}

// Counts the documents of a YAML stream without building them. yaml-cpp 0.7
// does not consume a ',' that stands where a document's value should start
// (`,` or `# note\n,` as the whole file): every call then yields another empty
// document at the same place, so YAML::LoadAll never returns and its memory
// grows. The count stops at two documents, and a document that starts where
// the previous one did is named as the fault.
class DocumentCounter final : public YAML::EventHandler {
public:
    void OnDocumentStart(const YAML::Mark& mark) override { starts_.push_back(mark); }
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark& mark, YAML::anchor_t) override { first(mark); }
    void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override {
        aliases_ = true;
        first(mark);
    }
    void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                  const std::string&) override {
        first(mark);
    }
    void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                         YAML::EmitterStyle::value) override {
        first(mark);
    }
    void OnSequenceEnd() override {}
    void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                    YAML::EmitterStyle::value) override {
        first(mark);
    }
    void OnMapEnd() override {}

    // Where each document's first value starts, in stream order.
    const std::vector<YAML::Mark>& value_starts() const { return values_; }
    bool has_aliases() const { return aliases_; }

  private:
    void first(const YAML::Mark& mark) {
        if (values_.size() < starts_.size()) values_.push_back(mark);
    }
    std::vector<YAML::Mark> starts_;
    std::vector<YAML::Mark> values_;
    bool aliases_ = false;
};

// Refuses a stream of more than one document before any node is built.
// Returns whether the document uses aliases.
bool check_single_document(const fs::path& path, const std::string& data) {
    std::istringstream in(data);
    YAML::Parser parser(in);
    DocumentCounter counter;
    int documents = 0;
    while (documents < 2 && parser.HandleNextDocument(counter)) ++documents;
    if (documents < 2) return counter.has_aliases();
    const std::vector<YAML::Mark>& starts = counter.value_starts();
    if (starts.size() >= 2 && starts[0].pos == starts[1].pos)
        throw_not_yaml(path, starts[1], "a ',' stands where a value should start");
    throw PolicyError("policy file holds more than one YAML document: " + path_text(path));
}

std::string read_file(const fs::path& path) {
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (!fs::exists(st)) throw PolicyError("policy file not found: " + path_text(path));
    if (fs::is_directory(st))
        throw PolicyError("cannot read policy file: " + path_text(path) + ": it is a folder");
    if (const uintmax_t size = fs::file_size(path, ec); !ec && size > MAX_POLICY_BYTES)
        throw PolicyError("policy file is larger than " +
                          std::to_string(MAX_POLICY_BYTES / (1024 * 1024)) +
                          " MB: " + path_text(path));
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        const std::string reason = std::generic_category().message(errno);
        throw PolicyError("cannot read policy file: " + path_text(path) + ": " + reason);
    }
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw PolicyError("cannot read policy file: " + path_text(path));
    return data;
}

// ------------------------------------------------------------ Policy -> YAML

// Writes the shortest text that reads back to the same double, in a form that
// YAML 1.1 readers also take for a float (they need a "." and a signed
// exponent).
std::string float_text(double v) {
    if (std::isnan(v)) return ".nan";
    if (std::isinf(v)) return v < 0 ? "-.inf" : ".inf";
    std::array<char, 64> buf;
    const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v);
    std::string s(buf.data(), res.ptr);
    const size_t e = s.find('e');
    if (s.find('.') == std::string::npos) {
        s.insert(e == std::string::npos ? s.size() : e, ".0");
    }
    return s;
}

bool needs_quotes(std::string_view s) {
    if (s.empty() || classify_plain(s) != ScalarKind::Text) return true;
    // Besides the YAML 1.1 forms, other readers take number-like text (1e3,
    // 0o17, 2024-01-01, 10:30) for numbers or dates; quoting all text that
    // starts like a number is the simple safe rule.
    const char c0 = s.front();
    if (is_digit(c0) || c0 == '+' || c0 == '.' || INDICATORS.find(c0) != std::string_view::npos)
        return true;
    if (s.size() <= 5) {  // the longest reserved word is "false"
        std::string lower(s);
        for (char& c : lower) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        if (is_one_of(lower, RESERVED_WORDS)) return true;
    }
    if (s.front() == ' ' || s.back() == ' ' || s.back() == ':') return true;
    if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos)
        return true;
    char32_t cp;
    for (size_t i = 0; i < s.size();) {
        if (!utf8::next_code_point(s, i, cp)) return true;
        // Control characters, and the characters YAML 1.1 treats as line
        // breaks or a byte-order mark, only survive inside double quotes.
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 ||
            cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF)
            return true;
    }
    return false;
}

void append_hex_escape(std::string& out, char prefix, char32_t cp, int digits) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    out += '\\';
    out += prefix;
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += HEX[(cp >> shift) & 0xF];
}

void append_double_quoted(std::string& out, std::string_view s) {
    out += '"';
    char32_t cp = 0;
    for (size_t i = 0; i < s.size();) {
        const size_t from = i;
        utf8::next_code_point(s, i, cp);  // validated by the caller
        switch (cp) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
                    append_hex_escape(out, 'x', cp, 2);
                } else if (cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF || cp == 0xFFFE ||
                           cp == 0xFFFF) {
                    append_hex_escape(out, 'u', cp, 4);
                } else {
                    out.append(s.substr(from, i - from));
                }
        }
    }
    out += '"';
}

void append_text(std::string& out, std::string_view s) {
    if (!utf8::is_valid(s)) throw PolicyError("the policy holds a text that is not valid UTF-8");
    if (needs_quotes(s)) {
        append_double_quoted(out, s);
    } else {
        out.append(s);
    }
}

bool is_inline(const Policy& v) { return !v.is_structured() || v.empty(); }

void append_inline(std::string& out, const Policy& v) {
    switch (v.type()) {
        case Policy::value_t::null:
            out += "null";
            return;
        case Policy::value_t::boolean:
            out += v.get<bool>() ? "true" : "false";
            return;
        case Policy::value_t::number_integer:
            out += std::to_string(v.get<int64_t>());
            return;
        case Policy::value_t::number_unsigned:
            out += std::to_string(v.get<uint64_t>());
            return;
        case Policy::value_t::number_float:
            out += float_text(v.get<double>());
            return;
        case Policy::value_t::string:
            append_text(out, v.get_ref<const std::string&>());
            return;
        case Policy::value_t::object:
            out += "{}";
            return;
        case Policy::value_t::array:
            out += "[]";
            return;
        case Policy::value_t::binary:
        case Policy::value_t::discarded:
            break;
    }
    throw PolicyError("the policy holds a value that YAML text cannot carry");
}

void append_block(std::string& out, const Policy& v, size_t indent);

// After "key:" or "-": a value on the same line, or a nested block below.
void append_value(std::string& out, const Policy& v, size_t indent) {
    if (is_inline(v)) {
        out += ' ';
        append_inline(out, v);
        out += '\n';
    } else {
        out += '\n';
        append_block(out, v, indent + 2);
    }
}

void append_mapping(std::string& out, const Policy& m, size_t indent) {
    for (const auto& [key, value] : m.items()) {
        out.append(indent, ' ');
        std::string key_yaml;
        append_text(key_yaml, key);
        if (key_yaml.size() > MAX_SIMPLE_KEY_BYTES) {
            out += "? " + key_yaml + '\n';
            out.append(indent, ' ');
            out += ':';
        } else {
            out += key_yaml + ':';
        }
        append_value(out, value, indent);
    }
}

void append_sequence(std::string& out, const Policy& s, size_t indent) {
    for (const Policy& item : s) {
        out.append(indent, ' ');
        out += '-';
        if (is_inline(item)) {
            out += ' ';
            append_inline(out, item);
            out += '\n';
        } else {
            // A nested block starts on the dash's own line ("- name: EMAIL").
            std::string child;
            append_block(child, item, indent + 2);
            out += ' ';
            out.append(child, indent + 2);
        }
    }
}

void append_block(std::string& out, const Policy& v, size_t indent) {
    if (v.is_object()) {
        append_mapping(out, v, indent);
    } else {
        append_sequence(out, v, indent);
    }
}

}  // namespace

std::string read_policy_bytes(const fs::path& path) { return read_file(path); }

Policy load_policy(const fs::path& path) { return load_policy_text(read_file(path), path); }

Policy load_policy_text(std::string data, const fs::path& path) {
    if (!utf8::is_valid(data))
        throw PolicyError("policy file is not valid UTF-8: " + path_text(path));
    if (data.rfind("\xEF\xBB\xBF", 0) == 0) data.erase(0, 3);

    YAML::Node root;
    bool aliases = false;
    try {
        aliases = check_single_document(path, data);
        root = YAML::Load(data);
    } catch (const YAML::DeepRecursion& e) {
        // yaml-cpp's own message for this is only "bad file".
        throw_not_yaml(path, e.mark, "nested too deeply");
    } catch (const YAML::Exception& e) {
        throw_not_yaml(path, e.mark, e.msg);
    }
    if (!root.IsDefined() || root.IsNull()) return Policy::object();
    if (!root.IsMap())
        throw PolicyError("policy file does not hold a mapping at the top level: " +
                          path_text(path));
    try {
        Converter converter(aliases);
        Policy policy = converter.convert(root, 0);
        if (const std::optional<YAML::Mark> last = converter.last_tagged_scalar();
            last && !quote_is_closed(data, static_cast<size_t>(last->pos)))
            throw_not_yaml(path, *last, "quoted text is not closed before the end of the file");
        return policy;
    } catch (const ConvertFailure& f) {
        throw PolicyError("policy file cannot be read: " + path_text(path) + ": line " +
                          std::to_string(f.mark.line + 1) + ", column " +
                          std::to_string(f.mark.column + 1) + ": " + f.message);
    }
}

std::string dump_policy_text(const Policy& policy) {
    if (!policy.is_object()) throw PolicyError("the policy to write is not a mapping");
    if (policy.empty()) return "{}\n";
    std::string out;
    append_mapping(out, policy, 0);
    return out;
}

void dump_policy(const Policy& policy, const fs::path& path) {
    // Render first: a policy that cannot be written must not touch the file.
    const std::string text = dump_policy_text(policy);
    try {
        atomic_write_text(path, text);
    } catch (const FileWriteError& e) {
        throw PolicyError("cannot write policy file: " + e.path() + ": " + e.reason());
    }
}

}  // namespace mireval
