// OffsetRuns: a sequence of text offsets held as runs, for the map from each
// character of a derived text (folded, normalised) back to the text it came
// from. Such a map mostly rises by one per character, or stays on one offset
// for the characters one source character expanded to; a run of either kind
// is one entry, so the map of a long text costs a few entries per
// irregularity instead of eight bytes per character.
//
// Reads like a std::vector<size_t> (operator[], size, back); an element can
// only be appended or the last one changed.
#pragma once

#include <cstddef>
#include <vector>

namespace mireval {

class OffsetRuns {
public:
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    void push_back(size_t value);
    // Changes the last element (the sequence must not be empty).
    void set_back(size_t value);
    size_t back() const;
    // Element `i` (i < size()).
    size_t operator[](size_t i) const;

    // Entries held (for tests and measurements).
    size_t run_count() const { return runs_.size(); }

private:
    // Elements from `at` on (up to the next run) are first, first + step, ...
    struct Run {
        size_t at;
        size_t first;
        size_t step;  // 0 or 1; fixed by the run's second element
    };
    std::vector<Run> runs_;
    size_t size_ = 0;
};

}  // namespace mireval
