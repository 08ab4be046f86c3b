/*
 * Turns loosely typed JSON values into C++ ones. The number conversions answer an unsuitable value
 * with an empty optional and leave the decision to the caller, while section() throws for a policy
 * section of the wrong shape. No state changes between calls, and the references and pointers
 * returned lead into the caller's JSON or to a shared empty object.
 */
#include "json_values.h"

#include <cmath>
#include <limits>

#include "errors.h"

namespace mireval {

using json = nlohmann::ordered_json;

// NaN is true here, and so is the string "false".
bool truthy(const json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get<std::string>().empty();
    return !v.empty();
}

// A falsy value of another shape, such as 0 or [], also counts as empty; the error is for a truthy
// one. The result is valid only while `parent` still holds the value.
const json& section(const json& parent, const char* key, const char* path) {
    static const json empty = json::object();
    if (!parent.is_object()) return empty;
    auto it = parent.find(key);
    if (it == parent.end() || !truthy(*it)) return empty;
    if (!it->is_object()) throw PolicyError(std::string("policy section '") + path + "' is not a mapping");
    return *it;
}

const json* value_of(const json& parent, const char* key) {
    if (!parent.is_object()) return nullptr;
    auto it = parent.find(key);
    return it == parent.end() ? nullptr : &*it;
}

std::optional<long long> as_int(const json& v) {
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (!std::isfinite(d)) return std::nullopt;
        // int() of a float beyond the integer range is a huge integer; as an
        // offset it acts like the largest one (converting it would be undefined).
        if (d >= 9223372036854775807.0) return std::numeric_limits<long long>::max();
        if (d <= -9223372036854775808.0) return std::numeric_limits<long long>::min();
        return static_cast<long long>(d);
    }
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_string()) {
        std::string s = v.get<std::string>();
        size_t b = s.find_first_not_of(" \t\n\r\f\v");
        size_t e = s.find_last_not_of(" \t\n\r\f\v");
        if (b == std::string::npos) return std::nullopt;
        s = s.substr(b, e - b + 1);
        size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
        if (i >= s.size()) return std::nullopt;
        for (size_t k = i; k < s.size(); ++k)
            if (s[k] < '0' || s[k] > '9') return std::nullopt;
        // stoll throws for digits beyond the range, so a string of thirty nines gives nothing,
        // while a float of that size saturates.
        try {
            return std::stoll(s);
        } catch (...) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::optional<double> as_number(const json& v) {
    if (v.is_number()) return v.get<double>();
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    if (v.is_string()) {
        const std::string s = v.get<std::string>();
        try {
            size_t used = 0;
            double d = std::stod(s, &used);
            // stod stops at the first character it cannot use: "0.8 " gives 0.8, "0.8x" nothing.
            if (s.find_first_not_of(" \t\n\r", used) == std::string::npos) return d;
        } catch (...) {
        }
    }
    return std::nullopt;
}

std::string text_of(const json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "";
    return v.dump();
}

}  // namespace mireval
