// The sign-off summary: before a save, what the saved document will leave
// readable, by type — findings kept on purpose (by the engine's rules, the
// first party's name, the reviewer's decisions) and findings replaced by a
// coarser form that keeps part of them (dates to the year, addresses to the
// municipality) — and how many flagged findings nobody has decided yet.
#pragma once

#include <string>
#include <vector>

#include "detection.h"

namespace mireval {

struct SignOffLine {
    std::string label;  // the type's card name, with the reason in brackets
    long long count = 0;
};

struct SignOffSummary {
    std::vector<SignOffLine> kept;    // by type, then reason, in list order
    std::vector<SignOffLine> coarse;  // by type
    long long kept_total = 0;
    long long coarse_total = 0;
    long long unreviewed = 0;
};

SignOffSummary sign_off_summary(const std::vector<Detection>& detections, bool use_blackout);

// The question shown before the save dialog.
std::string sign_off_text(const SignOffSummary& summary);

}  // namespace mireval
