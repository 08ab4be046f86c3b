/*
 * Interns texts in one mutex-guarded set, so equal texts get the same pointer from any thread and
 * SharedText can compare addresses.
 */
#include "shared_text.h"

#include <mutex>
#include <unordered_set>

namespace mireval {

namespace {

struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

struct TextEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};

const std::string* keep(std::string_view text) {
    // Never destroyed, so that texts stay valid while other static objects
    // are destroyed at exit.
    static auto* mutex = new std::mutex;
    // A rehash moves no element, so pointers handed out earlier stay valid as the set grows.
    static auto* texts = new std::unordered_set<std::string, TextHash, TextEqual>;
    std::lock_guard<std::mutex> lock(*mutex);
    // Searching by view builds a std::string only when the text is new.
    auto it = texts->find(text);
    if (it == texts->end()) it = texts->emplace(text).first;
    return &*it;
}

}  // namespace

SharedText::SharedText() {
    // Cached, so later default constructions skip the mutex and the lookup.
    static const std::string* const empty = keep({});
    text_ = empty;
}

SharedText::SharedText(std::string_view text) : text_(keep(text)) {}

}  // namespace mireval
