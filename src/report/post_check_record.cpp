/*
 * Holds the outcome of a PDF check as one record and moves it to and from JSON. compute_severity()
 * derives the counts, the level and the pass flag from the residuals; the JSON functions copy
 * those stored values without recomputing them, so it has to run after the last residual is added.
 * The exception carries the whole record along with its message.
 */
#include "post_check_record.h"

namespace mireval {

namespace {

std::string failure_message(const PostCheckResult& result) {
    long long errors = 0;
    std::string details;
    for (const Residual& residual : result.residuals) {
        if (residual.severity != "error") continue;
        // Every error is counted but only the first five are quoted: seven errors give "(7
        // error(s))" and five details joined by "; ".
        if (errors < 5) details += (errors > 0 ? "; " : "") + residual.detail;
        ++errors;
    }
    return "post_check failed (" + std::to_string(errors) + " error(s)): " + details;
}

}  // namespace

std::string _compute_severity_level(long long errors_count, long long warnings_count) {
    if (errors_count > 0) return "fail";
    if (warnings_count > 0) return "warn";
    return "pass";
}

void PostCheckResult::compute_severity() {
    // Reset first, so a repeated call doesn't add to old counts. Warnings alone give "warn" with
    // passed still true; a severity other than the two counts as neither.
    errors_count = 0;
    warnings_count = 0;
    for (const Residual& residual : residuals) {
        if (residual.severity == "error")
            ++errors_count;
        else if (residual.severity == "warning")
            ++warnings_count;
    }
    severity_level = _compute_severity_level(errors_count, warnings_count);
    passed = errors_count == 0;
}

nlohmann::ordered_json PostCheckResult::to_dict() const {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const Residual& residual : residuals) {
        nlohmann::ordered_json item;
        item["category"] = residual.category;
        item["detail"] = residual.detail;
        item["severity"] = residual.severity;
        list.push_back(std::move(item));
    }
    nlohmann::ordered_json out;
    out["passed"] = passed;
    out["residuals"] = std::move(list);
    out["sha256"] = sha256;
    out["file_size"] = file_size;
    out["page_count"] = page_count;
    out["inspection_ts"] = inspection_ts;
    out["inspector_version"] = inspector_version;
    out["severity_level"] = severity_level;
    out["warnings_count"] = warnings_count;
    out["errors_count"] = errors_count;
    out["image_only_check"] = image_only_check;
    out["image_only_passed"] = image_only_passed;
    return out;
}

PostCheckResult post_check_from_dict(const nlohmann::ordered_json& d) {
    using json = nlohmann::ordered_json;
    PostCheckResult r;
    r.passed = d.value("passed", false);
    // A residual without a severity is read as an error, the same default the struct has. Defaults
    // cover missing keys only: a value of the wrong type makes the library throw.
    for (const json& item : d.value("residuals", json::array()))
        r.residuals.push_back({item.value("category", ""), item.value("detail", ""),
                               item.value("severity", "error")});
    r.sha256 = d.value("sha256", "");
    r.file_size = d.value("file_size", 0LL);
    r.page_count = d.value("page_count", 0LL);
    r.inspection_ts = d.value("inspection_ts", "");
    r.inspector_version = d.value("inspector_version", INSPECTOR_VERSION);
    r.severity_level = d.value("severity_level", "pass");
    r.warnings_count = d.value("warnings_count", 0LL);
    r.errors_count = d.value("errors_count", 0LL);
    r.image_only_check = d.value("image_only_check", json::object());
    r.image_only_passed = d.value("image_only_passed", false);
    return r;
}

// The base is built before result_, so the message is made while the residuals are still in the
// parameter, ahead of the move.
PostCheckFailedError::PostCheckFailedError(PostCheckResult result)
    : Error(failure_message(result)), result_(std::move(result)) {}

PostCheckFailedError::PostCheckFailedError(PostCheckResult result, const std::string& message)
    : Error(message), result_(std::move(result)) {}

}  // namespace mireval
