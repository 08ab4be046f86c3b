// Kept findings: what a run or a reviewer found and left readable on
// purpose. Every record of a run (review cards, CSV, HTML report, payload)
// lists them beside the masked ones, each with the reason it was kept, so
// that what stays readable in a shared document is never unseen.
//
// A reason that begins with "keep:" names a kept finding. The texts below
// are what the reviewer reads for it; a keep reason without a text of its
// own gets the generic one, so that a new engine rule never shows blank.
#pragma once

#include <string>
#include <string_view>

namespace mireval {

// The reason of a finding the reviewer switched off ("残す(今回)" and the like).
inline constexpr std::string_view KEEP_REVIEWER_REASON = "keep:reviewer";

bool is_keep_reason(std::string_view reason);

// The reviewer's one-line account of a keep reason ("" for a reason that does
// not begin with "keep:").
std::string kept_reason_text(std::string_view reason);

}  // namespace mireval
