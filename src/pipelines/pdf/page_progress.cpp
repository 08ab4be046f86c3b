/*
 * Keeps one callback per thread in a function-local slot, which installing replaces and reporting
 * calls synchronously if it is set.
 */
#include "page_progress.h"

#include <utility>

namespace mireval {

namespace {

PageProgressFn& hook() {
    thread_local PageProgressFn fn;
    return fn;
}

}  // namespace

void set_page_progress(PageProgressFn fn) { hook() = std::move(fn); }

void report_page_progress(int pages_done, int pages_total) {
    const PageProgressFn& fn = hook();
    if (fn) fn(pages_done, pages_total);
}

}  // namespace mireval
