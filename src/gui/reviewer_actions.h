// The reviewer's tools, text side: choosing the token under the pointer,
// anchoring a hand-made selection on the analysed text, widening a company
// over its legal-form affix, and the audit records the decisions write.
//
// These are pure functions on code-point text so that the window's handlers
// (reviewer_actions.cpp: decisions, ✎, manual additions, the context menu,
// bulk actions, the unmask menu and the keyboard shortcuts) stay thin and the
// rules can be tested without widgets.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "detection.h"

namespace mireval {

// The 41 characters that end a token chosen by a right click: white space,
// Japanese and ASCII punctuation, brackets, quotes and separators.
extern const std::array<char32_t, 41> TOKEN_STOP_CHARS;
bool is_token_stop_char(char32_t c);

struct TokenRange {
    long long start = 0;
    long long end = 0;
    std::u32string token;  // the text of [start, end), trimmed; empty: none
};

// The token around offset `pos`: clamped into the text, one step back when
// `pos` is on a stop character, then widened to the nearest stop characters
// but at most 80 characters either side of `pos`. An empty text or a token
// that is only white space gives {0, 0, ""}.
TokenRange token_range_at(const std::u32string& text, long long pos);

// Legal-form affixes that belong to a company name added by hand, in the
// order they are tried.
extern const std::vector<std::u32string> COMPANY_PREFIXES;
extern const std::vector<std::u32string> COMPANY_SUFFIXES;

struct AnchoredRange {
    long long start = 0;
    long long end = 0;
    std::u32string selection;  // trimmed, with any company affix
};

// Places the selection `sel` (as the caller read it, untrimmed) on the
// analysed text: the given range when the text there reads `sel` (or starts
// with it), else the first occurrence within 200 characters around `s`, else
// the first occurrence anywhere, else the range as given. For COMPANY the
// range then takes in a legal-form affix directly before or after it.
AnchoredRange anchor_manual_range(const std::u32string& text, long long s, long long e,
                                  const std::u32string& sel, const std::string& entity_upper);

// A finding added by hand over [s, e) of `text` (`sel0` stands in for the
// covered text when `text` is empty).
Detection make_manual_detection(const std::u32string& text, long long s, long long e,
                                const std::u32string& sel0, const std::string& entity_upper);

// The reason of a mention of the first party's name added by hand when the
// reviewer switched that name on.
inline constexpr std::string_view FIRST_PARTY_MENTION_REASON = "forced:first_party";

// The numbered label a finding added by hand takes, as the engine numbers
// its own: the label of a finding of the same type and the same (normalised)
// text when there is one, else the next number of that type ("[COMPANY_03]"
// after "[COMPANY_02]", "[COMPANY_01]" for the first). Nothing when a
// finding of that type carries a stable label of another form (the policy
// gives the type a format of its own), so that no label of a third form
// appears.
std::optional<std::string> manual_label_for(const std::vector<Detection>& detections,
                                            const std::string& entity_upper,
                                            const std::u32string& original);

// Sorts by ascending start, then descending end (stable), and numbers the ids
// from 1. Returns the new id of the finding whose id was `followed` before
// the sort, if it is still there.
std::optional<int> sort_and_renumber(std::vector<Detection>& detections,
                                     std::optional<int> followed);

// The tick state of the sixteen filter types, in their fixed order.
json filter_state_record(const std::map<std::string, bool>& entity_filters);

// Upper-cases ASCII letters (entity types are ASCII).
std::string upper_ascii(std::string s);

}  // namespace mireval
