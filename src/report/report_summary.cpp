/*
 * Turns file paths, hits and a post-check result into the summary records of one run. Fields read
 * from disk come from small helpers that swallow their errors and return a fallback, so one
 * unreadable property leaves its neighbours filled. The hit summaries make a single pass through
 * `for_each` and pair a result vector, which fixes the order, with a map from name to position.
 * Output metadata prefers what the post-check recorded and reads the file where that is missing.
 * No state is kept here between calls.
 */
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

constexpr size_t HASH_BLOCK_SIZE = 65536;

// Changes only A to Z. The bytes of non-ASCII UTF-8 characters lie outside that range, so Japanese
// names pass unchanged, and the locale plays no part.
std::string ascii_lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// UTC in ISO 8601; microseconds only when non-zero, offset "+00:00".
std::string iso_utc(std::chrono::sys_time<std::chrono::nanoseconds> t) {
    using namespace std::chrono;
    // Rounding comes before the split into day and time so that a carry reaches the date:
    // 23:59:59.9999996 becomes 00:00:00 of the next day.
    const auto us = round<microseconds>(t);
    // Floor rather than truncation keeps the time of day non-negative before 1970: one second
    // before the epoch is 23:59:59 on 1969-12-31.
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
        // The zero padding keeps the place value: 1500 microseconds give ".001500".
        n = std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(micros));
        out.append(buf, static_cast<size_t>(n));
    }
    return out + "+00:00";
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
        // A short last read sets the stream's fail state but still delivers bytes, so gcount()
        // decides what is hashed: 70000 bytes arrive as 65536 and then 4464. An empty file yields
        // the digest of no bytes, not "".
        while (in) {
            in.read(block.data(), static_cast<std::streamsize>(block.size()));
            const std::streamsize got = in.gcount();
            if (got > 0 && EVP_DigestUpdate(ctx.get(), block.data(), static_cast<size_t>(got)) != 1)
                return "";
        }
        // End of file ends the loop too; only bad() tells a read error, after which the digest
        // would cover just a part of the file.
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
        // On an error the size is the largest unsigned value, which the cast would turn into -1,
        // so `ec` decides first.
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

InputFileMeta compute_input_file_meta(const std::string& path) {
    const std::string name = path.empty() ? "" : fs::path(path).filename().string();
    // The length test keeps `size() - 4` from wrapping round on short paths.
    const bool is_pdf = path.size() >= 4 && ascii_lower(path.substr(path.size() - 4)) == ".pdf";

    InputFileMeta meta;
    meta.input_filename = name;
    meta.input_ext = name.empty() ? "" : ascii_lower(fs::path(name).extension().string());
    meta.input_size = _safe_file_size(path);
    meta.input_sha256 = _safe_file_sha256(path);
    meta.input_mtime = _safe_file_mtime_iso(path);
    meta.input_page_count = is_pdf ? _safe_pdf_page_count(path) : 0;
    meta.processed_at = iso_utc(
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
    meta.app_version = _safe_app_version();
    return meta;
}

OutputFileMeta compute_output_file_meta(const std::string& path, const DocumentReport& report) {
    using Key = DocumentReport::Key;
    const PostCheckResult* pc = report.post_check_if_run();
    OutputFileMeta meta;
    meta.output_filename = path.empty() ? "" : fs::path(path).filename().string();
    // Size and digest fall back separately: a post-check with size 1200 and an empty digest gives
    // 1200 and a hash read from the file.
    meta.output_size = pc && pc->file_size != 0 ? pc->file_size : _safe_file_size(path);
    meta.output_sha256 = pc && !pc->sha256.empty() ? pc->sha256 : _safe_file_sha256(path);
    if (report.has(Key::pdf_engine)) meta.pdf_engine = report.pdf_engine;
    if (pc) {
        meta.post_check_severity = pc->severity_level;
        meta.image_only_passed = pc->image_only_passed;
    }
    return meta;
}

EntityStats compute_entity_stats(const ReportHitSource& hits) {
    EntityStats stats;
    std::unordered_map<std::string, size_t> index;
    hits.for_each([&](const ReportHit& hit) {
        const std::string& type = hit.entity_type.empty() ? UNKNOWN_TYPE : hit.entity_type;
        // stats.size() is the position the type takes if it is new, so it must be read before
        // push_back. Positions stay valid when the vector grows, while references to its elements
        // may not.
        auto [it, added] = index.try_emplace(type, stats.size());
        if (added) stats.push_back({type, {}});
        EntityCounts& c = stats[it->second].second;
        ++c.total;
        // A hit is either masked or kept, so the two add up to total. The counters below overlap:
        // an enabled hit with source "forced" and reason "forced:manual_add" raises masked, forced
        // and manual.
        if (hit.enabled && !starts_with(hit.reason, "keep:"))
            ++c.masked;
        else
            ++c.kept;
        if (hit.review_flag) ++c.review;
        if (hit.source == "forced") ++c.forced;
        if (hit.reason == "forced:manual_add") ++c.manual;
    });
    return stats;
}

namespace {

// One more of `name`, which joins the end of the list when new.
void count_in(NamedCounts& counts, std::unordered_map<std::string, size_t>& index,
              const std::string& name) {
    // `index` must have been filled together with `counts`, since it holds positions in that list.
    auto [it, added] = index.try_emplace(name, counts.size());
    if (added) counts.emplace_back(name, 0);
    ++counts[it->second].second;
}

}  // namespace

NamedCounts compute_user_actions_summary(const ReportHitSource& hits) {
    NamedCounts out;
    std::unordered_map<std::string, size_t> index;
    hits.for_each([&](const ReportHit& hit) {
        if (!hit.reason.empty()) count_in(out, index, hit.reason);
    });
    return out;
}

std::optional<PostCheckSummary> compute_post_check_summary(const PostCheckResult* pc) {
    if (!pc) return std::nullopt;
    PostCheckSummary out;
    std::unordered_map<std::string, size_t> index;
    // Each residual lands in exactly one category, so the counts add up to residuals_count.
    for (const Residual& r : pc->residuals)
        count_in(out.residuals_by_category, index, r.category.empty() ? "unknown" : r.category);
    out.severity_level = pc->severity_level;
    out.passed = pc->passed;
    out.warnings_count = pc->warnings_count;
    out.errors_count = pc->errors_count;
    out.image_only_passed = pc->image_only_passed;
    out.residuals_count = static_cast<int64_t>(pc->residuals.size());
    out.output_sha256 = pc->sha256;
    return out;
}

AuditChainSummary compute_audit_chain_summary(const std::string& audit_log_path) {
    AuditChainSummary out;
    out.audit_log_path = audit_log_path;
    std::error_code ec;
    // exists() returns false when it fails, so a path that cannot be checked is treated as no log.
    if (audit_log_path.empty() || !fs::exists(audit_log_path, ec)) return out;
    out.audit_log_exists = true;
    try {
        out.latest_entry_hash = _read_last_entry_hash(audit_log_path);
    } catch (...) {
        // An unreadable log still exists; only its position in the chain is unknown.
    }
    // What the chain accepts but a reader should know of: restarted segments
    // and unhashed lines after the chain began.
    const auto shape = audit_chain_shape(audit_log_path);
    out.chained_segments = shape.at("chained_segments").get<int64_t>();
    out.unhashed_after_chain = shape.at("unhashed_after_chain").get<int64_t>();
    return out;
}

// The first match wins, and the forced cases come before the enabled test. A disabled hit with
// source "forced" and some other reason is "forced_other" here, though compute_entity_stats counts
// it as kept.
std::string derive_action_state(const ReportHit& hit) {
    if (hit.reason == "forced:manual_add") return "manual_add";
    if (hit.reason == "forced:ui_override" || hit.reason == "forced:mask_once")
        return "forced_mask";
    if (hit.source == "forced") return "forced_other";
    if (!hit.enabled || starts_with(hit.reason, "keep:")) return "kept";
    return "masked";
}

}  // namespace mireval
