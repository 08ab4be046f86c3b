/*
 * Emits JSON text piece by piece, with a stack of open containers that decides where commas, line
 * breaks and indentation go. Values and opening brackets go through before_value(), names through
 * key(), and both refuse calls that would break the structure. The bytes gather in one buffer that
 * the nlohmann serializer shares, so whole JSON values land in order between hand-written ones.
 * Long arrays are written in pairs of blocks, the later block by a second writer whose text is
 * then appended. The tree writer at the end takes the same kind of calls but hangs each value into
 * an ordered_json.
 */
#include "json_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <sstream>
#include <thread>

#include "errors.h"
#include "text/utf.h"
#include "two_threads.h"
#include "utf8_check.h"

namespace mireval {

namespace {

using ojson = nlohmann::ordered_json;

// Bytes collect in a buffer and go to the stream in blocks of this size.
constexpr size_t FLUSH_AT = 1 << 16;

// Code points of a UTF-32 text converted and escaped this many at a time, so
// a long text is never held twice.
constexpr size_t U32_CHUNK = 1 << 14;

class BufferedOutput final : public nlohmann::detail::output_adapter_protocol<char> {
public:
    // The spare 4096 bytes let a short write overshoot the limit without a reallocation: 100 bytes
    // added at 65,535 still fit, and the flush follows.
    explicit BufferedOutput(std::ostream& out) : out_(out) { buf_.reserve(FLUSH_AT + 4096); }

    void write_character(char c) override {
        buf_.push_back(c);
        if (buf_.size() >= FLUSH_AT) flush();
    }
    void write_characters(const char* s, std::size_t length) override {
        buf_.append(s, length);
        if (buf_.size() >= FLUSH_AT) flush();
    }
    // The buffer is emptied even when the stream has failed, so it can't grow without bound; those
    // bytes are lost, and the returned stream state is the sign of it.
    bool flush() {
        if (!buf_.empty()) out_.write(buf_.data(), static_cast<std::streamsize>(buf_.size()));
        buf_.clear();
        return static_cast<bool>(out_);
    }

private:
    std::ostream& out_;
    std::string buf_;
};

// The escape of quote, backslash or a control character below U+0020 as
// dump() writes it: the short form where JSON has one, else \u00xx. Returns
// its length.
size_t escape_ascii(unsigned char b, char* esc) {
    esc[0] = '\\';
    switch (b) {
        case '"': esc[1] = '"'; return 2;
        case '\\': esc[1] = '\\'; return 2;
        case '\b': esc[1] = 'b'; return 2;
        case '\t': esc[1] = 't'; return 2;
        case '\n': esc[1] = 'n'; return 2;
        case '\f': esc[1] = 'f'; return 2;
        case '\r': esc[1] = 'r'; return 2;
        default: {
            static const char hex[] = "0123456789abcdef";
            esc[1] = 'u', esc[2] = '0', esc[3] = '0', esc[4] = hex[b >> 4], esc[5] = hex[b & 15];
            return 6;
        }
    }
}

// One open container. The count of its values or keys tells whether the next one needs a comma and
// whether the closing bracket gets a line of its own.
struct Level {
    bool object = false;
    size_t count = 0;
};

}  // namespace

struct JsonWriter::Impl {
    // Must stay declared before the serializer, which is initialised from it; members are built in
    // declaration order.
    std::shared_ptr<BufferedOutput> out;
    nlohmann::detail::serializer<ojson> serializer;
    int indent;
    std::vector<Level> levels;
    bool key_pending = false;

    Impl(std::ostream& stream, int indent_)
        : out(std::make_shared<BufferedOutput>(stream)), serializer(out, ' '), indent(indent_) {}

    bool pretty() const { return indent >= 0; }
    // Call only when pretty() holds: a negative indent would turn into a huge size_t. Blanks come
    // from a fixed string of 128, so a width of 300 goes out as the newline with 128, then 128,
    // then 44.
    void newline_and_indent(size_t depth) {
        static const std::string line_and_blanks = "\n" + std::string(128, ' ');
        size_t n = depth * static_cast<size_t>(indent);
        const size_t first = std::min(n, line_and_blanks.size() - 1);
        out->write_characters(line_and_blanks.data(), first + 1);
        for (n -= first; n > 0;) {
            const size_t more = std::min(n, line_and_blanks.size() - 1);
            out->write_characters(line_and_blanks.data() + 1, more);
            n -= more;
        }
    }
    // The string escaped as dump() escapes it with non-ASCII kept: quote,
    // backslash and the control characters below U+0020 (the short forms
    // where JSON has them, else \u00xx); ill-formed UTF-8 is refused.
    void escaped(std::string_view s) {
        size_t run = 0;  // start of the bytes not yet written
        size_t i = 0;
        while (i < s.size()) {
            const auto b = static_cast<unsigned char>(s[i]);
            if (b >= 0x20 && b < 0x80 && b != '"' && b != '\\') {
                ++i;
                continue;
            }
            if (b >= 0x80) {
                char32_t cp;
                // A multi-byte sequence is only checked here; its bytes stay in the pending run
                // and are copied unchanged. When this throws, the opening quote and earlier runs
                // are already out, so the document is left incomplete.
                if (!utf8::next_code_point(s, i, cp))
                    throw Error("cannot write JSON: invalid UTF-8 byte at index " + std::to_string(i));
                continue;
            }
            out->write_characters(s.data() + run, i - run);
            char esc[8];
            const size_t n = escape_ascii(b, esc);
            out->write_characters(esc, n);
            // The next run starts after the escaped byte. For a"b the writes are a, then \", then
            // b from the last line of the function.
            run = ++i;
        }
        out->write_characters(s.data() + run, s.size() - run);
    }
    // The same for a UTF-32 text, written as UTF-8 as it is escaped; a
    // surrogate or a value above U+10FFFF is written as U+FFFD, as to_utf8
    // writes it.
    void escaped(std::u32string_view s) {
        std::string piece;
        // UTF-8 takes at most four bytes a code point. Six-byte escapes can exceed that, and the
        // string then simply grows.
        piece.reserve(std::min(s.size(), U32_CHUNK) * 4);
        for (size_t at = 0; at < s.size(); at += U32_CHUNK) {
            piece.clear();
            for (char32_t c : s.substr(at, U32_CHUNK)) {
                if (c < 0x80) {
                    if (c >= 0x20 && c != '"' && c != '\\') {
                        piece.push_back(static_cast<char>(c));
                        continue;
                    }
                    char esc[8];
                    // The inner call fills esc and gives its length before append() reads the
                    // buffer, as arguments are evaluated first.
                    piece.append(esc, escape_ascii(static_cast<unsigned char>(c), esc));
                    continue;
                }
                append_utf8(piece, c);
            }
            out->write_characters(piece.data(), piece.size());
        }
    }
};

JsonWriter::JsonWriter(std::ostream& out, int indent) : impl_(std::make_unique<Impl>(out, indent)) {}

// An exception must not leave a destructor, so one from a throwing stream is dropped here.
JsonWriter::~JsonWriter() {
    try {
        impl_->out->flush();
    } catch (...) {
    }
}

bool JsonWriter::flush() { return impl_->out->flush(); }

std::unique_ptr<JsonWriter> JsonWriter::continue_array_into(std::ostream& out, size_t values_before) const {
    if (impl_->levels.empty() || impl_->levels.back().object)
        throw Error("JsonWriter: no array is open to go on with");
    auto next = std::make_unique<JsonWriter>(out, impl_->indent);
    // Copying the levels gives the new writer the same depth and so the same indentation; the
    // replaced count makes its first value start with a comma whenever values_before is above 0.
    next->impl_->levels = impl_->levels;
    next->impl_->levels.back().count = values_before;
    return next;
}

void JsonWriter::append(std::string_view written, size_t values) {
    if (impl_->levels.empty() || impl_->levels.back().object)
        throw Error("JsonWriter: no array is open to append to");
    // The text already holds its commas and indentation, so it goes in raw. Raising the count
    // keeps the comma before the next value right.
    impl_->out->write_characters(written.data(), written.size());
    impl_->levels.back().count += values;
}

void write_array_values(JsonWriter& w, size_t n, const std::function<void(JsonWriter&, size_t)>& write) {
    // Blocks of this many values (some hundred kilobytes of text): the second
    // thread's block is held in memory until it is put in.
    constexpr size_t BLOCK = 1024;
    if (n < 4 * BLOCK || !may_use_two_cores()) {
        for (size_t i = 0; i < n; ++i) write(w, i);
        return;
    }
    // Each round covers up to 2048 values. With n = 5000, two full rounds reach 4096, and the
    // remaining 904 fit in the first half, so mid equals to and this thread writes them alone.
    for (size_t from = 0; from < n; from += 2 * BLOCK) {
        const size_t mid = std::min(n, from + BLOCK), to = std::min(n, from + 2 * BLOCK);
        if (mid == to) {
            for (size_t i = from; i < mid; ++i) write(w, i);
            break;
        }
        std::ostringstream later_text;
        // Made before the threads start, because it reads the levels that the first half's writes
        // change. The callback runs for both halves at once and must allow that.
        const std::unique_ptr<JsonWriter> later = w.continue_array_into(later_text, mid);
        run_on_two_threads([&] { for (size_t i = from; i < mid; ++i) write(w, i); },
                           [&] {
                               for (size_t i = mid; i < to; ++i) write(*later, i);
                               // Without this flush the tail of the block would still sit in the
                               // second writer's buffer when later_text is read below.
                               later->flush();
                           });
        w.append(later_text.view(), to - mid);
    }
}

// In an object, key() has already written the comma and indentation, so only the pending mark is
// cleared. In an array both are written here, and at the root neither is.
void JsonWriter::before_value() {
    Impl& w = *impl_;
    if (w.levels.empty()) return;
    Level& top = w.levels.back();
    if (top.object) {
        if (!w.key_pending) throw Error("JsonWriter: a value in an object needs a key");
        w.key_pending = false;
        return;
    }
    if (top.count++ > 0) w.out->write_character(',');
    if (w.pretty()) w.newline_and_indent(w.levels.size());
}

void JsonWriter::key(std::string_view name) {
    Impl& w = *impl_;
    // This also refuses a second key while the first still waits for its value. Repeated names are
    // not detected.
    if (w.levels.empty() || !w.levels.back().object || w.key_pending)
        throw Error("JsonWriter: a key stands outside an object");
    if (w.levels.back().count++ > 0) w.out->write_character(',');
    if (w.pretty()) w.newline_and_indent(w.levels.size());
    w.out->write_character('"');
    w.escaped(name);
    w.out->write_characters(w.pretty() ? "\": " : "\":", w.pretty() ? 3 : 2);
    w.key_pending = true;
}

void JsonWriter::open(char bracket) {
    // Has to come before the push: the bracket is a value of the parent and is counted and
    // indented there.
    before_value();
    impl_->out->write_character(bracket);
    impl_->levels.push_back({bracket == '{', 0});
}

void JsonWriter::close(char bracket) {
    Impl& w = *impl_;
    if (w.levels.empty() || w.levels.back().object != (bracket == '}') || w.key_pending)
        throw Error("JsonWriter: a container is closed that is not open");
    const size_t count = w.levels.back().count;
    // Popped before the indentation, so the bracket lines up with the line that opened the
    // container. With a count of 0 no line break is written, which gives [] or {}.
    w.levels.pop_back();
    if (count > 0 && w.pretty()) w.newline_and_indent(w.levels.size());
    w.out->write_character(bracket);
}

void JsonWriter::begin_object() { open('{'); }
void JsonWriter::end_object() { close('}'); }
void JsonWriter::begin_array() { open('['); }
void JsonWriter::end_array() { close(']'); }

void JsonWriter::value(std::string_view utf8) {
    before_value();
    impl_->out->write_character('"');
    impl_->escaped(utf8);
    impl_->out->write_character('"');
}

void JsonWriter::value(std::u32string_view text) {
    before_value();
    impl_->out->write_character('"');
    impl_->escaped(text);
    impl_->out->write_character('"');
}

void JsonWriter::value(double number) {
    before_value();
    // JSON has no form for NaN or infinity; dump() writes null for them too.
    if (!std::isfinite(number)) {
        impl_->out->write_characters("null", 4);
        return;
    }
    char buf[64];
    // The library's own routine keeps the digits equal to those of dump(), such as 1.0 for a whole
    // number. It adds no NUL, so the length comes from the returned end.
    char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, number);
    impl_->out->write_characters(buf, static_cast<size_t>(end - buf));
}

void JsonWriter::value(int64_t number) {
    before_value();
    // The longest int64_t, -9223372036854775808, has 20 characters, so the conversion can't run
    // out of room and its error code needs no check.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, number);
    impl_->out->write_characters(buf, static_cast<size_t>(r.ptr - buf));
}

void JsonWriter::value(uint64_t number) {
    before_value();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, number);
    impl_->out->write_characters(buf, static_cast<size_t>(r.ptr - buf));
}

void JsonWriter::value(bool flag) {
    before_value();
    impl_->out->write_characters(flag ? "true" : "false", flag ? 4 : 5);
}

void JsonWriter::null() {
    before_value();
    impl_->out->write_characters("null", 4);
}

void JsonWriter::value(const ojson& v) {
    before_value();
    Impl& w = *impl_;
    const auto depth = static_cast<unsigned>(w.levels.size());
    try {
        // The last argument is the indentation already in force: at depth 2 with indent 2 it is 4,
        // so the members of v stand at 6 and its closing bracket at 4.
        w.serializer.dump(v, w.pretty(), false, w.pretty() ? static_cast<unsigned>(w.indent) : 0u,
                          w.pretty() ? depth * static_cast<unsigned>(w.indent) : 0u);
    } catch (const nlohmann::json::exception& e) {
        throw Error(std::string("cannot write JSON: ") + e.what());
    }
}

// The stack holds pointers into the tree. They stay valid because values are added only to the
// innermost container, so a parent's storage can't move while a child is open.
void JsonTreeWriter::open(ojson empty) { stack_.push_back(&place(std::move(empty))); }

ojson& JsonTreeWriter::place(ojson v) {
    if (stack_.empty()) {
        root_ = std::move(v);
        return root_;
    }
    ojson& top = *stack_.back();
    if (top.is_array()) {
        auto& items = top.get_ref<ojson::array_t&>();
        items.push_back(std::move(v));
        return items.back();
    }
    // Keys come distinct and in their final order, so they are appended
    // without the keyed search of operator[].
    auto& fields = top.get_ref<ojson::object_t&>();
    fields.emplace_back(key_, std::move(v));
    return fields.back().second;
}

}  // namespace mireval
