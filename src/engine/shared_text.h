// SharedText: an immutable text kept once per process and passed around as a
// pointer. For the texts that every finding of a rule repeats (entity type,
// rule name, description): a long document has tens of thousands of findings,
// and a copy of each text per finding was most of the memory they took.
// Texts are kept for the life of the process, so only a bounded set of texts
// (names of rules and types) belongs here, never document text.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

namespace mireval {

class SharedText {
public:
    SharedText();  // ""
    SharedText(std::string_view text);
    SharedText(const std::string& text) : SharedText(std::string_view(text)) {}
    SharedText(const char* text) : SharedText(std::string_view(text)) {}

    const std::string& str() const { return *text_; }
    operator const std::string&() const { return *text_; }
    const char* c_str() const { return text_->c_str(); }
    bool empty() const { return text_->empty(); }
    size_t size() const { return text_->size(); }

    // Equal texts are the same object.
    friend bool operator==(const SharedText& a, const SharedText& b) { return a.text_ == b.text_; }
    friend bool operator==(const SharedText& a, const std::string& b) { return *a.text_ == b; }
    friend bool operator==(const SharedText& a, std::string_view b) { return *a.text_ == b; }
    friend bool operator==(const SharedText& a, const char* b) { return *a.text_ == b; }
    friend std::ostream& operator<<(std::ostream& out, const SharedText& t) { return out << *t.text_; }

private:
    const std::string* text_;
};

}  // namespace mireval
