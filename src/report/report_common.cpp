#include "report_common.h"

#include "atomic_io.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "errors.h"

namespace mireval::report_detail {

namespace fs = std::filesystem;

bool truthy(const json& value) {
    switch (value.type()) {
        case json::value_t::null:
        case json::value_t::discarded:
            return false;
        case json::value_t::boolean:
            return value.get<bool>();
        case json::value_t::number_integer:
            return value.get<int64_t>() != 0;
        case json::value_t::number_unsigned:
            return value.get<uint64_t>() != 0;
        case json::value_t::number_float:
            return value.get<double>() != 0.0;
        case json::value_t::string:
            return !value.get_ref<const std::string&>().empty();
        case json::value_t::array:
        case json::value_t::object:
        case json::value_t::binary:
            return !value.empty();
    }
    return false;
}

std::string as_text(const json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return "";
    if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

const json& get(const json& object, const char* key) {
    static const json null_value;
    if (!object.is_object()) return null_value;
    auto it = object.find(key);
    return it == object.end() ? null_value : *it;
}

int64_t hit_offset(const json& hit, const char* key) {
    const json& v = get(hit, key);
    if (v.is_number_integer()) return v.get<int64_t>();
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 9.0e15)
            return static_cast<int64_t>(d);
    }
    if (v.is_null()) throw Error(std::string("hit without '") + key + "' offset");
    throw Error(std::string("hit offset '") + key + "' is not a whole number: " + v.dump());
}

std::string numbered_id(std::string_view prefix, size_t n) {
    const std::string digits = std::to_string(n);
    std::string id(prefix);
    if (digits.size() < 6) id.append(6 - digits.size(), '0');
    id += digits;
    return id;
}

std::string to_platform_newlines(std::string text) {
#ifdef _WIN32
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
#else
    return text;
#endif
}

void write_file_atomically(const std::string& path, std::string_view bytes) {
    atomic_write_bytes(path, bytes);
}

}  // namespace mireval::report_detail
