#include "report_summary.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <unordered_map>
#include <vector>

#include <openssl/evp.h>

#include "audit_log.h"
#include "report_common.h"

namespace mireval {

namespace fs = std::filesystem;

namespace {

using report_detail::as_text;
using report_detail::get;
using report_detail::truthy;

constexpr size_t HASH_BLOCK_SIZE = 65536;

std::string ascii_lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// UTC in ISO 8601; microseconds only when non-zero, offset "+00:00".
std::string iso_utc(std::chrono::sys_time<std::chrono::nanoseconds> t) {
    using namespace std::chrono;
    const auto us = round<microseconds>(t);
    const auto day = floor<days>(us);
    const year_month_day ymd{day};
    const hh_mm_ss hms{us - day};
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d",
                          static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                          static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
                          static_cast<int>(hms.minutes().count()),
                          static_cast<int>(hms.seconds().count()));
    std::string out(buf, static_cast<size_t>(n));
    const auto micros = hms.subseconds().count();
    if (micros != 0) {
        n = std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(micros));
        out.append(buf, static_cast<size_t>(n));
    }
    return out + "+00:00";
}

int64_t count_or_zero(const json& v) { return truthy(v) ? v.get<int64_t>() : 0; }

json bool_or_null(const json& object, const char* key) {
    if (!object.is_object() || !object.contains(key)) return nullptr;
    return truthy(object.at(key));
}

const std::string UNKNOWN_TYPE = "UNKNOWN";

bool starts_with(const std::string& s, std::string_view prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

std::string _safe_file_sha256(const std::string& path) {
    try {
        std::error_code ec;
        if (path.empty() || !fs::is_regular_file(path, ec)) return "";
        std::ifstream in(path, std::ios::binary);
        if (!in) return "";
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
        if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return "";
        std::vector<char> block(HASH_BLOCK_SIZE);
        while (in) {
            in.read(block.data(), static_cast<std::streamsize>(block.size()));
            const std::streamsize got = in.gcount();
            if (got > 0 && EVP_DigestUpdate(ctx.get(), block.data(), static_cast<size_t>(got)) != 1)
                return "";
        }
        if (in.bad()) return "";
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return "";
        static constexpr char HEX[] = "0123456789abcdef";
        std::string out;
        out.reserve(length * 2);
        for (unsigned int i = 0; i < length; ++i) {
            out += HEX[digest[i] >> 4];
            out += HEX[digest[i] & 0x0F];
        }
        return out;
    } catch (...) {
        return "";
    }
}

int64_t _safe_file_size(const std::string& path) {
    try {
        std::error_code ec;
        if (path.empty()) return 0;
        const auto size = fs::file_size(path, ec);
        return ec ? 0 : static_cast<int64_t>(size);
    } catch (...) {
        return 0;
    }
}

std::string _safe_file_mtime_iso(const std::string& path) {
    try {
        std::error_code ec;
        if (path.empty()) return "";
        const auto when = fs::last_write_time(path, ec);
        if (ec) return "";
        const auto sys = std::chrono::file_clock::to_sys(when);
        return iso_utc(std::chrono::time_point_cast<std::chrono::nanoseconds>(sys));
    } catch (...) {
        return "";
    }
}

std::string _safe_app_version() {
    try {
        const std::string& version = APP_VERSION();
        return version.empty() ? "unknown" : version;
    } catch (...) {
        return "unknown";
    }
}

json compute_input_file_meta(const std::string& path) {
    const std::string name = path.empty() ? "" : fs::path(path).filename().string();
    const std::string ext = name.empty() ? "" : ascii_lower(fs::path(name).extension().string());
    const bool is_pdf = path.size() >= 4 && ascii_lower(path.substr(path.size() - 4)) == ".pdf";

    json meta = json::object();
    meta["input_filename"] = name;
    meta["input_ext"] = ext;
    meta["input_size"] = _safe_file_size(path);
    meta["input_sha256"] = _safe_file_sha256(path);
    meta["input_mtime"] = _safe_file_mtime_iso(path);
    meta["input_page_count"] = is_pdf ? _safe_pdf_page_count(path) : 0;
    meta["processed_at"] = iso_utc(
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
    meta["app_version"] = _safe_app_version();
    return meta;
}

json compute_output_file_meta(const std::string& path, const json& report) {
    const json& pc_value = get(report, "post_check");
    const json post_check = pc_value.is_object() ? pc_value : json::object();
    const json& pc_size = get(post_check, "file_size");
    const json& pc_sha = get(post_check, "sha256");

    json meta = json::object();
    meta["output_filename"] = path.empty() ? "" : fs::path(path).filename().string();
    meta["output_size"] = truthy(pc_size) ? pc_size.get<int64_t>() : _safe_file_size(path);
    meta["output_sha256"] = truthy(pc_sha) ? as_text(pc_sha) : _safe_file_sha256(path);
    meta["pdf_engine"] = as_text(get(report, "pdf_engine"));
    meta["post_check_severity"] = as_text(get(post_check, "severity_level"));
    meta["image_only_passed"] = bool_or_null(post_check, "image_only_passed");
    return meta;
}

json compute_entity_stats(const std::vector<ReportHit>& hits) {
    enum { TOTAL, MASKED, KEPT, REVIEW, FORCED, MANUAL, COUNTERS };
    static constexpr const char* COUNTER_KEYS[COUNTERS] = {"total",  "masked", "kept",
                                                           "review", "forced", "manual"};
    std::vector<std::pair<std::string, std::array<int64_t, COUNTERS>>> stats;
    std::unordered_map<std::string, size_t> index;
    for (const ReportHit& hit : hits) {
        const std::string& type = hit.entity_type.empty() ? UNKNOWN_TYPE : hit.entity_type;
        auto [it, added] = index.try_emplace(type, stats.size());
        if (added) stats.push_back({type, {}});
        auto& c = stats[it->second].second;
        ++c[TOTAL];
        if (hit.enabled && !starts_with(hit.reason, "keep:"))
            ++c[MASKED];
        else
            ++c[KEPT];
        if (hit.review_flag) ++c[REVIEW];
        if (hit.source == "forced") ++c[FORCED];
        if (hit.reason == "forced:manual_add") ++c[MANUAL];
    }
    json out = json::object();
    for (const auto& [type, counters] : stats) {
        json c = json::object();
        for (int k = 0; k < COUNTERS; ++k) c[COUNTER_KEYS[k]] = counters[k];
        out[type] = std::move(c);
    }
    return out;
}

json compute_user_actions_summary(const std::vector<ReportHit>& hits) {
    json out = json::object();
    for (const ReportHit& hit : hits) {
        if (hit.reason.empty()) continue;
        auto it = out.find(hit.reason);
        if (it == out.end())
            out[hit.reason] = 1;
        else
            *it = it->get<int64_t>() + 1;
    }
    return out;
}

json compute_post_check_summary(const json& report) {
    const json& pc = get(report, "post_check");
    if (!truthy(pc) || !pc.is_object()) return json::object();
    json by_category = json::object();
    const json& residuals = get(pc, "residuals");
    size_t residual_count = 0;
    if (residuals.is_array()) {
        residual_count = residuals.size();
        for (const json& r : residuals) {
            std::string category = as_text(get(r, "category"));
            if (category.empty()) category = "unknown";
            auto it = by_category.find(category);
            if (it == by_category.end())
                by_category[category] = 1;
            else
                *it = it->get<int64_t>() + 1;
        }
    }
    json out = json::object();
    out["severity_level"] = as_text(get(pc, "severity_level"));
    out["passed"] = truthy(get(pc, "passed"));
    out["warnings_count"] = count_or_zero(get(pc, "warnings_count"));
    out["errors_count"] = count_or_zero(get(pc, "errors_count"));
    out["image_only_passed"] = bool_or_null(pc, "image_only_passed");
    out["residuals_count"] = residual_count;
    out["residuals_by_category"] = std::move(by_category);
    out["output_sha256"] = as_text(get(pc, "sha256"));
    return out;
}

json compute_audit_chain_summary(const std::string& audit_log_path) {
    json out = json::object();
    out["audit_log_path"] = audit_log_path;
    out["audit_log_exists"] = false;
    out["latest_entry_hash"] = "";
    std::error_code ec;
    if (audit_log_path.empty() || !fs::exists(audit_log_path, ec)) return out;
    out["audit_log_exists"] = true;
    try {
        out["latest_entry_hash"] = _read_last_entry_hash(audit_log_path);
    } catch (...) {
        // An unreadable log still exists; only its position in the chain is unknown.
    }
    // What the chain accepts but a reader should know of: restarted segments
    // and unhashed lines after the chain began.
    const json shape = audit_chain_shape(audit_log_path);
    out["chained_segments"] = shape["chained_segments"];
    out["unhashed_after_chain"] = shape["unhashed_after_chain"];
    return out;
}

std::string derive_action_state(const ReportHit& hit) {
    if (hit.reason == "forced:manual_add") return "manual_add";
    if (hit.reason == "forced:ui_override" || hit.reason == "forced:mask_once")
        return "forced_mask";
    if (hit.source == "forced") return "forced_other";
    if (!hit.enabled || starts_with(hit.reason, "keep:")) return "kept";
    return "masked";
}

}  // namespace mireval
