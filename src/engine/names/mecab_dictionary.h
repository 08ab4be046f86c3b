// MecabDictionary: a MeCab system dictionary opened once per process and
// shared by every engine and job that asks for the same folder, and the
// morphological split of a text with it. The dictionary is read from the
// Debian package's folder; nothing is downloaded.
//
// tokenize() is safe from several threads at once (each call has its own
// tagger and lattice; the model is shared read-only).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace mireval {

// One morpheme: a half-open span of code points of the text and
// the dictionary's first four part-of-speech fields.
struct Morpheme {
    size_t start = 0;
    size_t end = 0;
    std::string pos;    // 名詞, 助詞, ...
    std::string pos1;   // 固有名詞, 接尾, ...
    std::string pos2;   // 人名, 組織, ...
    std::string pos3;   // 姓, 名, ...
    bool known = true;  // false: a word the dictionary does not hold
};

class MecabDictionary {
  public:
    // The folder used when none is given: the Debian IPAdic (UTF-8).
    static const char* const DEFAULT_DIR;

    // The dictionary of `dicdir` (empty: DEFAULT_DIR), opened on first use.
    // Throws Error naming the folder and the package to install when it
    // cannot be opened.
    static std::shared_ptr<const MecabDictionary> open(const std::string& dicdir = "");

    ~MecabDictionary();
    MecabDictionary(const MecabDictionary&) = delete;
    MecabDictionary& operator=(const MecabDictionary&) = delete;

    // The morphemes of every line of `text` (a line break ends a sentence),
    // in text order; lines without Japanese characters are skipped.
    std::vector<Morpheme> tokenize(std::u32string_view text) const;
    const std::string& dir() const { return dir_; }

  private:
    struct Impl;
    MecabDictionary(std::string dir, std::unique_ptr<Impl> impl);
    std::string dir_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace mireval
