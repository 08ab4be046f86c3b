// What the PDF post-check found, as a record: the inspector (the PDF route)
// fills it, the report, the review payload, the summaries and the audit
// record read it. Its JSON form is the inspector's own dictionary.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "errors.h"

namespace mireval {

inline constexpr const char* INSPECTOR_VERSION = "1.1";

struct Residual {
    std::string category;  // io, metadata, annot, form, attachment, outline, javascript, image_only, text
    std::string detail;
    std::string severity = "error";  // or "warning"

    bool operator==(const Residual&) const = default;
};

struct PostCheckResult {
    bool passed = false;
    std::vector<Residual> residuals;
    std::string sha256;
    long long file_size = 0;
    long long page_count = 0;
    std::string inspection_ts;
    std::string inspector_version = INSPECTOR_VERSION;
    std::string severity_level = "pass";
    long long warnings_count = 0;
    long long errors_count = 0;
    // The image-only structure check's own findings, as the inspector wrote them.
    nlohmann::ordered_json image_only_check = nlohmann::ordered_json::object();
    bool image_only_passed = false;

    // Counts the residuals by severity and sets severity_level and passed.
    void compute_severity();
    // passed, residuals (category, detail, severity), sha256, file_size,
    // page_count, inspection_ts, inspector_version, severity_level,
    // warnings_count, errors_count, image_only_check, image_only_passed.
    nlohmann::ordered_json to_dict() const;
};

// "fail" with errors, else "warn" with warnings, else "pass".
std::string _compute_severity_level(long long errors_count, long long warnings_count);

// Reads back what to_dict wrote; a missing key keeps its default.
PostCheckResult post_check_from_dict(const nlohmann::ordered_json& d);

// A masked document whose check found something readable: the run stops
// with no output. Every route's check throws this (or a subclass), so the
// callers treat all of them alike.
class PostCheckFailedError : public Error {
  public:
    explicit PostCheckFailedError(PostCheckResult result);
    const PostCheckResult& result() const { return result_; }

  protected:
    PostCheckFailedError(PostCheckResult result, const std::string& message);

  private:
    PostCheckResult result_;
};

}  // namespace mireval
