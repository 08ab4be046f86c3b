// NameFinder: person names in running text, on the morphemes of a MeCab
// dictionary. A name is a surname and a given name (kanji, kana or mixed,
// with or without a blank between), a surname or full name before an
// honorific or a title (様, 氏, 弁護士, 部長, ...), a name after a role word
// or a field label (連帯保証人, 代理人, 担当：, 名義, ...), a katakana full
// name with ・ or a blank in those contexts, or a later mention of the
// surname of a name found so. A name with none of those cues (a surname
// followed by a word that may be a given name) is reported with a score
// under the review threshold, so that it is masked and flagged.
//
// Immutable after construction; detect() is safe from several threads.
#pragma once

#include <memory>

#include "detector.h"
#include "mecab_dictionary.h"

namespace mireval {

class NameFinder : public Detector {
  public:
    explicit NameFinder(std::shared_ptr<const MecabDictionary> dictionary);
    std::vector<Finding> detect(const DetectionInput& in) const override;
    bool reads_repaired_text() const override { return false; }

  private:
    std::shared_ptr<const MecabDictionary> dict_;
};

// Scores of the finder's findings by cue; UNCUED stays under the default
// review threshold (0.8).
inline constexpr double NAME_SCORE_HONORIFIC = 0.92;
inline constexpr double NAME_SCORE_PAIR = 0.9;
inline constexpr double NAME_SCORE_ROLE = 0.88;
inline constexpr double NAME_SCORE_REPEAT = 0.85;
inline constexpr double NAME_SCORE_UNCUED = 0.6;

}  // namespace mireval
