/*
 * Compiles patterns with PCRE2 and runs them over 32-bit text, so every offset counts code points.
 * All matching passes through Impl::run, which picks between the direct JIT entry and pcre2_match
 * and turns every failure other than "no match" into a RegexError. Offsets land in a match data
 * block, usually one kept per thread and reused, so each method copies them into Span values
 * before another match runs. Only search_groups, and patterns with too many groups for the shared
 * block, allocate a block per call.
 */
#include "text/regex.h"

// Must be defined before pcre2.h is included: it maps the unsuffixed pcre2_ names to the 32-bit
// library, which the casts between char32_t and PCRE2 pointers rely on.
#define PCRE2_CODE_UNIT_WIDTH 32
#include <pcre2.h>

#include "errors.h"
#include "text/utf.h"

namespace mireval {

namespace {

constexpr uint32_t COMPILE_OPTIONS = PCRE2_UTF | PCRE2_UCP;
// 4 MiB. Each thread's JIT stack starts at 32 KiB and may grow to this; a match that needs more
// ends in an error, which run throws.
constexpr size_t JIT_STACK_MAX = 4u << 20;
// The match options the JIT program takes itself.
constexpr uint32_t JIT_OPTIONS = PCRE2_NOTEMPTY_ATSTART;

std::string pcre2_message(int code) {
    PCRE2_UCHAR32 buf[256];
    int n = pcre2_get_error_message(code, buf, 256);
    if (n < 0) return "error " + std::to_string(code);
    return to_utf8(std::u32string_view(reinterpret_cast<const char32_t*>(buf), n));
}

// Per-thread match scratch: one match data block and one JIT stack, so a
// match allocates nothing.
struct Scratch {
    pcre2_match_data* data = nullptr;
    pcre2_match_context* ctx = nullptr;
    pcre2_jit_stack* stack = nullptr;
    Scratch() {
        data = pcre2_match_data_create(64, nullptr);
        ctx = pcre2_match_context_create(nullptr);
        stack = pcre2_jit_stack_create(32 * 1024, JIT_STACK_MAX, nullptr);
        pcre2_jit_stack_assign(ctx, nullptr, stack);
    }
    ~Scratch() {
        pcre2_match_data_free(data);
        pcre2_match_context_free(ctx);
        pcre2_jit_stack_free(stack);
    }
    // The shared block holds 64 offset pairs and pair 0 is the whole match, so 63 groups still
    // fit. With 64 groups a block sized for the pattern is made and also stored in `owned`, which
    // the caller must free; otherwise `owned` stays as it was.
    pcre2_match_data* data_for(const pcre2_code* code, uint32_t groups, pcre2_match_data*& owned) {
        if (groups + 1 <= 64) return data;
        owned = pcre2_match_data_create_from_pattern(code, nullptr);
        return owned;
    }
};

// One instance per thread, so threads can match at the same time without locking. The next match
// on the same thread overwrites the offsets.
Scratch& scratch() {
    thread_local Scratch s;
    return s;
}

}  // namespace

struct Regex::Impl {
    pcre2_code* code = nullptr;
    bool jit = false;
    // Compiled with PCRE2_ANCHORED: the option must then not be passed again
    // at match time, where the JIT does not take it and the interpreter runs.
    bool anchored = false;
    // Read once: asking for it on every short try costs a call each time.
    uint32_t groups = 0;
    // When compilation fails the constructor throws with `code` still null, which pcre2_code_free
    // accepts.
    ~Impl() { pcre2_code_free(code); }

    // Runs one match; returns the rc (>0 matched, PCRE2_ERROR_NOMATCH none).
    int run(std::u32string_view text, size_t pos, uint32_t options, pcre2_match_data* md) const {
        auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
        // The JIT entry skips the argument checks that cost a short anchored
        // try as much as the match itself; the text was validated once.
        int rc = jit && (options & ~JIT_OPTIONS) == 0
                     ? pcre2_jit_match(code, subject, text.size(), pos, options, md, scratch().ctx)
                     : pcre2_match(code, subject, text.size(), pos, options | PCRE2_NO_UTF_CHECK,
                                   md, scratch().ctx);
        if (rc == 0) rc = 1;  // ovector too small: the whole match is still set
        if (rc < 0 && rc != PCRE2_ERROR_NOMATCH) {
            throw RegexError("regex match failed: " + pcre2_message(rc));
        }
        return rc;
    }
};

Regex::Regex(std::u32string_view pattern) : Regex(pattern, false) {}

Regex::Regex(std::u32string_view pattern, bool anchored)
    : pattern_(pattern), impl_(std::make_unique<Impl>()) {
    int err = 0;
    PCRE2_SIZE erroff = 0;
    pcre2_compile_context* cctx = pcre2_compile_context_create(nullptr);
    // With LF as the only newline, a dot matches a carriage return and $ does not stop before one.
    // The setting is compiled into the program, so the context can be freed straight afterwards.
    pcre2_set_newline(cctx, PCRE2_NEWLINE_LF);
    pcre2_set_bsr(cctx, PCRE2_BSR_UNICODE);
    impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern_.data()), pattern_.size(),
                                COMPILE_OPTIONS | (anchored ? PCRE2_ANCHORED : 0), &err, &erroff, cctx);
    pcre2_compile_context_free(cctx);
    if (!impl_->code) {
        throw RegexError("pattern does not compile at offset " + std::to_string(erroff) + ": " +
                         pcre2_message(err) + ": " + to_utf8(pattern_));
    }
    // A failure here is not an error: `jit` stays false and run uses pcre2_match instead.
    impl_->jit = pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE) == 0;
    impl_->anchored = anchored;
    pcre2_pattern_info(impl_->code, PCRE2_INFO_CAPTURECOUNT, &impl_->groups);
}

// The temporary string lives until the delegated constructor returns, and that constructor copies
// it into pattern_.
Regex::Regex(std::string_view utf8_pattern) : Regex(std::u32string_view(from_utf8(utf8_pattern))) {}

// Defaulted here rather than in the header because unique_ptr needs the complete Impl to delete
// it. A moved-from Regex has no Impl and may only be assigned to or destroyed.
Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

std::optional<Span> Regex::search(std::u32string_view text, size_t pos) const {
    // A `pos` equal to the size is allowed, since an empty match can stand at the very end.
    if (pos > text.size()) return std::nullopt;
    pcre2_match_data* owned = nullptr;
    pcre2_match_data* md = scratch().data_for(impl_->code, impl_->groups, owned);
    int rc = impl_->run(text, pos, 0, md);
    std::optional<Span> out;
    if (rc > 0) {
        PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
        out = Span{ov[0], ov[1]};
    }
    if (owned) pcre2_match_data_free(owned);
    return out;
}

std::optional<Span> Regex::match(std::u32string_view text, size_t pos) const {
    if (pos > text.size()) return std::nullopt;
    pcre2_match_data* owned = nullptr;
    pcre2_match_data* md = scratch().data_for(impl_->code, impl_->groups, owned);
    int rc = impl_->run(text, pos, impl_->anchored ? 0 : PCRE2_ANCHORED, md);
    std::optional<Span> out;
    if (rc > 0) {
        PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
        out = Span{ov[0], ov[1]};
    }
    if (owned) pcre2_match_data_free(owned);
    return out;
}

bool Regex::full_match(std::u32string_view text) const {
    pcre2_match_data* owned = nullptr;
    pcre2_match_data* md = scratch().data_for(impl_->code, impl_->groups, owned);
    // Requiring the end inside the match lets PCRE2 backtrack into other alternatives: `a|ab`
    // covers "ab", although search would stop at "a".
    int rc = impl_->run(text, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED, md);
    if (owned) pcre2_match_data_free(owned);
    return rc > 0;
}

bool Regex::search_groups(std::u32string_view text, size_t pos, std::vector<Span>& groups) const {
    groups.clear();
    if (pos > text.size()) return false;
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(impl_->code, nullptr);
    int rc = 0;
    try {
        rc = impl_->run(text, pos, 0, md);
    } catch (...) {
        pcre2_match_data_free(md);
        throw;
    }
    if (rc > 0) {
        uint32_t count = pcre2_get_ovector_count(md);
        PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
        uint32_t groups_n = 0;
        pcre2_pattern_info(impl_->code, PCRE2_INFO_CAPTURECOUNT, &groups_n);
        // Runs over all groups of the pattern, not just up to rc, so group numbers stay valid
        // indices. For `(a)|(b)` on "b" the result is {0,1}, {npos,npos}, {0,1}.
        for (uint32_t i = 0; i <= groups_n && i < count; ++i) {
            if (ov[2 * i] == PCRE2_UNSET) {
                groups.push_back({npos, npos});
            } else {
                groups.push_back({ov[2 * i], ov[2 * i + 1]});
            }
        }
    }
    pcre2_match_data_free(md);
    return rc > 0;
}

size_t Regex::min_length() const {
    uint32_t n = 0;
    // PCRE2 gives a lower bound, and 0 when it computed none.
    pcre2_pattern_info(impl_->code, PCRE2_INFO_MINLENGTH, &n);
    return n;
}

bool Regex::has_start_filter() const {
    uint32_t first = 0;
    pcre2_pattern_info(impl_->code, PCRE2_INFO_FIRSTCODETYPE, &first);
    // Nonzero means a known first character (1) or a match only at the start or after a newline
    // (2).
    if (first != 0) return true;
    const uint8_t* bits = nullptr;
    pcre2_pattern_info(impl_->code, PCRE2_INFO_FIRSTBITMAP, &bits);
    // In the wide libraries every character above U+00FF sets the last bit.
    return bits != nullptr && (bits[31] & 0x80) == 0;
}

int Regex::group_index(std::string_view name) const {
    std::u32string n = from_utf8(name);
    // The lookup needs a zero-terminated name, hence c_str(). A name shared by several groups
    // gives a negative result too, so it also yields -1.
    int idx = pcre2_substring_number_from_name(impl_->code, reinterpret_cast<PCRE2_SPTR>(n.c_str()));
    return idx < 0 ? -1 : idx;
}

std::vector<Span> Regex::find_all(std::u32string_view text) const {
    std::vector<Span> out;
    pcre2_match_data* owned = nullptr;
    pcre2_match_data* md = scratch().data_for(impl_->code, impl_->groups, owned);
    size_t pos = 0;
    uint32_t options = 0;
    try {
        // `a*` on "ba" gives {0,0}; the retry at 0 refuses an empty match there and finds {1,2};
        // then {2,2} at the end, after which the retry finds nothing and the loop stops.
        while (pos <= text.size()) {
            int rc = impl_->run(text, pos, options, md);
            if (rc <= 0) break;
            PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
            const size_t s = ov[0], e = ov[1];
            out.push_back({s, e});
            pos = e;
            // An empty match may not be followed by another empty one at the
            // same place; the next search must move on.
            options = (s == e) ? PCRE2_NOTEMPTY_ATSTART : 0;
        }
    } catch (...) {
        if (owned) pcre2_match_data_free(owned);
        throw;
    }
    if (owned) pcre2_match_data_free(owned);
    return out;
}

std::u32string regex_escape(std::u32string_view literal) {
    static constexpr std::u32string_view special = U"\\^$.|?*+()[]{}-#&~ \t\n\r\f\v/";
    std::u32string out;
    out.reserve(literal.size() * 2);
    for (char32_t c : literal) {
        if (c == U'\0') {
            out += U"\\x{0}";
            continue;
        }
        // A backslash before a character that is neither letter nor digit makes it literal, so
        // `a.b` becomes `a\.b`. Letters and digits must stay bare, as `\d` would turn into a
        // class. Blanks and # are included because extended mode would otherwise skip them or
        // start a comment.
        if (special.find(c) != std::u32string_view::npos) out.push_back(U'\\');
        out.push_back(c);
    }
    return out;
}

}  // namespace mireval
