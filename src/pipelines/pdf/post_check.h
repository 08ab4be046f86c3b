// The post-check: an independent inspector that re-opens a masked PDF and
// testifies that no masked term can be extracted from it and that it carries
// no metadata, annotations, forms, attachments, outline or scripts, every page
// being a bare image. Objects are read with qpdf, text with poppler.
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
    nlohmann::ordered_json image_only_check = nlohmann::ordered_json::object();
    bool image_only_passed = false;

    void compute_severity();
    nlohmann::ordered_json to_dict() const;
};

std::string _compute_severity_level(long long errors_count, long long warnings_count);

class PostCheckFailedError : public Error {
public:
    explicit PostCheckFailedError(PostCheckResult result);
    const PostCheckResult& result() const { return result_; }

private:
    PostCheckResult result_;
};

// `expected_redacted_terms`: the original texts that were painted over (UTF-8).
PostCheckResult inspect_pdf(const std::string& out_path,
                            const std::vector<std::string>& expected_redacted_terms = {});

}  // namespace mireval
