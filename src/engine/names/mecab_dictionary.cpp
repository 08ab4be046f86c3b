#include "mecab_dictionary.h"

#include <mecab.h>

#include <array>
#include <sys/mman.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <map>
#include <mutex>

#include "errors.h"

namespace mireval {

const char* const MecabDictionary::DEFAULT_DIR = "/var/lib/mecab/dic/ipadic-utf8";

struct MecabDictionary::Impl {
    MeCab::Model* model = nullptr;
    ~Impl() { delete model; }
};

MecabDictionary::MecabDictionary(std::string dir, std::unique_ptr<Impl> impl)
    : dir_(std::move(dir)), impl_(std::move(impl)) {}
MecabDictionary::~MecabDictionary() = default;

std::shared_ptr<const MecabDictionary> MecabDictionary::open(const std::string& dicdir) {
    const std::string dir = dicdir.empty() ? DEFAULT_DIR : dicdir;
    // Engines come and go with policy changes; the dictionary (tens of
    // megabytes mapped) stays while any of them holds it.
    static std::mutex mu;
    static std::map<std::string, std::weak_ptr<const MecabDictionary>> cache;
    std::lock_guard<std::mutex> lock(mu);
    if (auto it = cache.find(dir); it != cache.end())
        if (auto held = it->second.lock()) return held;

    std::error_code ec;
    if (!std::filesystem::is_regular_file(std::filesystem::path(dir) / "sys.dic", ec))
        throw Error(
            "names in text: no MeCab dictionary in " + dir +
            " (install the package mecab-ipadic-utf8, or switch detection.names_in_text off)");
    // An empty rc file keeps a user's or the system's mecabrc from choosing
    // another dictionary or output format behind the policy's back.
    const std::string args = "-r /dev/null -d " + dir;
    auto impl = std::make_unique<Impl>();
    impl->model = MeCab::createModel(args.c_str());
    if (!impl->model) {
        const char* why = MeCab::getLastError();
        throw Error("names in text: the MeCab dictionary in " + dir + " cannot be opened (" +
                    (why ? why : "unknown error") + ")");
    }
    std::shared_ptr<const MecabDictionary> dict(new MecabDictionary(dir, std::move(impl)));
    cache[dir] = dict;
    return dict;
}

namespace {

// The next comma-separated field of a feature string, without copying it.
std::string_view field(const char*& p) {
    const char* b = p;
    while (*p && *p != ',') ++p;
    std::string_view out(b, static_cast<size_t>(p - b));
    if (*p == ',') ++p;
    return out;
}

struct Classes {
    bool read = false;
    unsigned short posid = 0;
    Pos pos = Pos::Other;
    Pos1 pos1 = Pos1::Other;
    Pos2 pos2 = Pos2::Other;
    Pos3 pos3 = Pos3::Other;
};

Classes classify(unsigned short posid, const char* feature) {
    const char* f = feature;
    const std::string_view pos = field(f), pos1 = field(f), pos2 = field(f), pos3 = field(f);
    Classes c;
    c.read = true;
    c.posid = posid;
    c.pos = pos == "名詞"     ? Pos::Noun
            : pos == "助詞"   ? Pos::Particle
            : pos == "助動詞" ? Pos::Auxiliary
                              : Pos::Other;
    c.pos1 = pos1 == "一般"       ? Pos1::General
             : pos1 == "固有名詞" ? Pos1::Proper
             : pos1 == "接尾"     ? Pos1::Suffix
             : pos1 == "空白"     ? Pos1::Space
                                  : Pos1::Other;
    c.pos2 = pos2 == "人名" ? Pos2::Person : Pos2::Other;
    c.pos3 = pos3 == "姓" ? Pos3::Surname : pos3 == "名" ? Pos3::Given : Pos3::Other;
    return c;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Old and variant forms of kanji that names keep (髙橋, 山﨑, 渡邉) and the
// dictionary knows only in their common form: the dictionary reads the common
// form in their place, one character for one, so offsets are unchanged.
char32_t common_form(char32_t c) {
    switch (c) {
        case U'髙': return U'高';
        case U'﨑': return U'崎';
        case U'邉': case U'邊': return U'辺';
        case U'齋': return U'斎';
        case U'齊': return U'斉';
        case U'濵': case U'濱': return U'浜';
        case U'栁': return U'柳';
        case U'德': return U'徳';
        case U'槗': return U'橋';
        case U'圡': return U'土';
        case U'淸': return U'清';
        case U'瀨': return U'瀬';
        case U'\U00020BB7': return U'吉';  // 𠮷
        default: return c;
    }
}

}  // namespace

void MecabDictionary::tokenize_lines(
    std::u32string_view text, const std::function<void(const std::vector<Morpheme>&)>& fn) const {
    if (text.empty()) return;
    std::vector<Morpheme> out;
    std::array<Classes, 256> classes{};
    std::unique_ptr<MeCab::Tagger> tagger(impl_->model->createTagger());
    std::unique_ptr<MeCab::Lattice> lattice(impl_->model->createLattice());
    if (!tagger || !lattice) throw Error("names in text: MeCab could not start a tagger");

    std::string utf8;
    std::vector<size_t> cp_of;  // byte offset of the line's UTF-8 form -> code point offset
    size_t line_start = 0;
    while (line_start < text.size()) {
        size_t line_end = text.find(U'\n', line_start);
        if (line_end == std::u32string_view::npos) line_end = text.size();
        // Lines of Latin text, digits and signs alone hold no Japanese name.
        bool japanese = false;
        for (size_t i = line_start; i < line_end && !japanese; ++i) japanese = text[i] >= 0x3040;
        if (japanese) {
            utf8.clear();
            cp_of.clear();
            for (size_t i = line_start; i < line_end; ++i) {
                const size_t before = utf8.size();
                // A NUL would end MeCab's sentence early.
                append_utf8(utf8, text[i] == 0 ? U' ' : common_form(text[i]));
                cp_of.insert(cp_of.end(), utf8.size() - before, i);
            }
            cp_of.push_back(line_end);
            lattice->set_sentence(utf8.c_str());
            out.clear();
            if (tagger->parse(lattice.get())) {
                for (const MeCab::Node* n = lattice->bos_node(); n; n = n->next) {
                    if (n->stat == MECAB_BOS_NODE || n->stat == MECAB_EOS_NODE) continue;
                    const size_t b = static_cast<size_t>(n->surface - utf8.c_str());
                    const size_t e = b + n->length;
                    if (e > utf8.size() || e <= b) continue;
                    Morpheme m;
                    m.start = cp_of[b];
                    m.end = cp_of[e];
                    // The part of speech is read from the feature text once
                    // per part-of-speech id: reading it for every morpheme
                    // would page most of the dictionary into memory.
                    Classes& c = classes[n->posid & 0xFF];
                    if (n->posid == 0 || !c.read || c.posid != n->posid)
                        c = classify(n->posid, n->feature);
                    m.pos = c.pos;
                    m.pos1 = c.pos1;
                    m.pos2 = c.pos2;
                    m.pos3 = c.pos3;
                    m.known = n->stat != MECAB_UNK_NODE;
                    // A wide blank is a morpheme of its own; the finder reads
                    // blanks from the text, so that 山田　太郎 stays one name.
                    if (m.pos1 == Pos1::Space) continue;
                    out.push_back(std::move(m));
                }
            }
            if (!out.empty()) fn(out);
        }
        line_start = line_end + 1;
    }
}

void MecabDictionary::release_pages() const {
    std::ifstream maps("/proc/self/maps");
    const std::string prefix = dir_ + "/";
    std::string line;
    while (std::getline(maps, line)) {
        const size_t slash = line.find('/');
        if (slash == std::string::npos || line.compare(slash, prefix.size(), prefix) != 0) continue;
        std::istringstream in(line);
        uintptr_t from = 0, to = 0;
        char dash = 0;
        in >> std::hex >> from >> dash >> to;
        if (!in || dash != '-' || to <= from) continue;
        // The files are mapped read-only: dropping a page loses nothing.
        ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
    }
}

}  // namespace mireval
