#include "text/offset_runs.h"

#include <algorithm>

namespace mireval {

void OffsetRuns::push_back(size_t value) {
    if (!runs_.empty()) {
        Run& r = runs_.back();
        const size_t len = size_ - r.at;
        if (len == 1 && (value == r.first || value == r.first + 1)) {
            r.step = value - r.first;
            ++size_;
            return;
        }
        if (len > 1 && value == r.first + r.step * len) {
            ++size_;
            return;
        }
    }
    runs_.push_back({size_, value, 0});
    ++size_;
}

void OffsetRuns::set_back(size_t value) {
    Run& r = runs_.back();
    if (size_ - r.at == 1) {
        r.first = value;
        return;
    }
    // The last element leaves its run and starts one of its own.
    --size_;
    runs_.push_back({size_, value, 0});
    ++size_;
}

size_t OffsetRuns::back() const {
    const Run& r = runs_.back();
    return r.first + r.step * (size_ - 1 - r.at);
}

size_t OffsetRuns::operator[](size_t i) const {
    // The last run whose first element is at or before i.
    auto it = std::upper_bound(runs_.begin(), runs_.end(), i,
                               [](size_t at, const Run& r) { return at < r.at; });
    const Run& r = *std::prev(it);
    return r.first + r.step * (i - r.at);
}

}  // namespace mireval
