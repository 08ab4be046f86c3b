// MecabDictionary: a MeCab system dictionary opened once per process and
// shared by every engine and job that asks for the same folder, and the
// morphological split of a text with it. The dictionary is read from the
// Debian package's folder; nothing is downloaded.
//
// tokenize_lines() is safe from several threads at once (each call has its own
// tagger and lattice; the model is shared read-only).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace mireval {

// The part-of-speech fields the name finder reads, as the dictionary's
// first four fields name them (名詞 / 固有名詞 / 人名 / 姓 ...); anything else
// is Other. Kept as small codes: a long document has a million morphemes.
enum class Pos : unsigned char { Other, Noun, Particle, Auxiliary };
enum class Pos1 : unsigned char { Other, General, Proper, Suffix, Space };
enum class Pos2 : unsigned char { Other, Person };
enum class Pos3 : unsigned char { Other, Surname, Given };

// One morpheme: a half-open span of code points of the text.
struct Morpheme {
    size_t start = 0;
    size_t end = 0;
    Pos pos = Pos::Other;     // 名詞, 助詞, 助動詞
    Pos1 pos1 = Pos1::Other;  // 一般, 固有名詞, 接尾, 空白
    Pos2 pos2 = Pos2::Other;  // 人名
    Pos3 pos3 = Pos3::Other;  // 姓, 名
    bool known = true;        // false: a word the dictionary does not hold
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

    // Calls `fn` with the morphemes of each line of `text` (a line break
    // ends a sentence) in text order, offsets into `text`; lines without
    // Japanese characters are skipped. Variant forms of kanji that names
    // keep (髙, 﨑, 邉, ...) are read as their common forms.
    void tokenize_lines(std::u32string_view text,
                        const std::function<void(const std::vector<Morpheme>&)>& fn) const;
    const std::string& dir() const { return dir_; }

    // Returns the pages of the dictionary files that a run has read to the
    // page cache, out of this process's resident memory: a long document
    // reads tens of megabytes of the dictionary, and the run's own peak
    // comes later. Reading the dictionary again faults them back in.
    void release_pages() const;

  private:
    struct Impl;
    MecabDictionary(std::string dir, std::unique_ptr<Impl> impl);
    std::string dir_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace mireval
