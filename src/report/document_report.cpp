/*
 * Keeps the per-hit extras and the review list as side data made on demand from mask.hits, so a
 * run that adds nothing carries neither.
 */
#include "document_report.h"

#include <algorithm>

namespace mireval {

bool HitExtras::has(Key k) const {
    return std::find(keys.begin(), keys.begin() + key_count, k) != keys.begin() + key_count;
}

void HitExtras::set(Key k) {
    if (!has(k)) keys[key_count++] = k;
}

bool DocumentReport::has(Key k) const {
    return std::find(keys.begin(), keys.end(), k) != keys.end();
}

void DocumentReport::add(Key k) {
    if (!has(k)) keys.push_back(k);
}

HitExtras& DocumentReport::extras(size_t i) {
    // Catches up when hits were added since the last call; growing can invalidate references
    // returned earlier.
    if (hit_extras.size() < mask.hits.size()) hit_extras.resize(mask.hits.size());
    return hit_extras.at(i);
}

const HitExtras* DocumentReport::extras_of(size_t i) const {
    // A slot that exists but has no key set counts as no extras.
    return i < hit_extras.size() && hit_extras[i].key_count > 0 ? &hit_extras[i] : nullptr;
}

std::vector<ReviewItem>& DocumentReport::review_items() {
    if (!review) {
        review.emplace();
        for (const Hit& h : mask.hits) {
            if (!h.review) continue;
            ReviewItem item{h, {}};
            item.extras.set_review_flag();
            review->push_back(std::move(item));
        }
    }
    return *review;
}

size_t DocumentReport::review_count() const {
    if (review) return review->size();
    return static_cast<size_t>(
        std::count_if(mask.hits.begin(), mask.hits.end(), [](const Hit& h) { return h.review; }));
}

void DocumentReport::set_reason(size_t i, std::string reason) {
    // The review list holds copies, so it has to be built before the reason changes.
    if (mask.hits.at(i).review) review_items();
    mask.hits[i].reason = std::move(reason);
}

}  // namespace mireval
