// JsonWriter: writes a JSON document as it goes, to a stream, in exactly the
// text that nlohmann::ordered_json::dump(indent, ' ', false) gives for the
// same values (same escaping, number forms, empty containers, indentation),
// so that a document written piece by piece and one built whole and dumped
// are the same bytes. Nothing of the document is held but a small buffer.
//
// JsonTreeWriter: the same calls build an ordered_json value instead, for
// the callers that still work on a JSON tree; a serializer written once
// against either writer gives both.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace mireval {

class JsonWriter {
public:
    // `indent` < 0: the compact form of dump(); otherwise spaces per level.
    explicit JsonWriter(std::ostream& out, int indent = 2);
    ~JsonWriter();  // flushes what is left; call flush() to see stream errors
    JsonWriter(const JsonWriter&) = delete;
    JsonWriter& operator=(const JsonWriter&) = delete;

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    // The key of the next value of the open object.
    void key(std::string_view name);

    void value(std::string_view utf8);  // throws when not valid UTF-8, as dump() does
    void value(const char* utf8) { value(std::string_view(utf8)); }
    void value(const std::string& utf8) { value(std::string_view(utf8)); }
    void value(std::u32string_view text);  // written as UTF-8
    void value(double number);
    void value(int64_t number);
    void value(uint64_t number);
    void value(int number) { value(static_cast<int64_t>(number)); }
    void value(bool flag);
    void null();
    // A whole JSON value, placed at the current depth.
    void value(const nlohmann::ordered_json& v);

    // Writes the buffer to the stream; false when the stream failed.
    bool flush();

    // A writer that goes on with this one's open array into `out`, as if
    // `values_before` values already stood in it: the values written through
    // it are the bytes this writer would write for them there. For writing
    // parts of a long array on another thread; put them in with append().
    std::unique_ptr<JsonWriter> continue_array_into(std::ostream& out, size_t values_before) const;
    // Puts in the bytes of `values` values written by such a writer.
    void append(std::string_view written, size_t values);

private:
    void before_value();
    void open(char bracket);
    void close(char bracket);

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Writes values 0..n-1 of the open array with `write(writer, i)`: on a long
// array every other block of values is written on a second thread while
// this one writes the block before it. Same bytes as writing them in turn.
void write_array_values(JsonWriter& w, size_t n, const std::function<void(JsonWriter&, size_t)>& write);

class JsonTreeWriter {
public:
    void begin_object() { open(nlohmann::ordered_json::object()); }
    void end_object() { stack_.pop_back(); }
    void begin_array() { open(nlohmann::ordered_json::array()); }
    void end_array() { stack_.pop_back(); }
    void key(std::string_view name) { key_ = name; }

    template <class T>
    void value(T&& v) {
        place(nlohmann::ordered_json(std::forward<T>(v)));
    }
    void null() { place(nullptr); }

    // The value built; valid once every container is closed.
    nlohmann::ordered_json take() { return std::move(root_); }

private:
    void open(nlohmann::ordered_json empty);
    nlohmann::ordered_json& place(nlohmann::ordered_json v);

    nlohmann::ordered_json root_;
    std::vector<nlohmann::ordered_json*> stack_;
    std::string key_;
};

}  // namespace mireval
