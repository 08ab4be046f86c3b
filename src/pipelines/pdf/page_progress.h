// Page progress of the PDF being masked on the calling thread, for a caller
// that shows a live count (the batch runner). The hook is per thread, so two
// documents masked at once on two threads report to their own listeners.
#pragma once

#include <functional>

namespace mireval {

using PageProgressFn = std::function<void(int pages_done, int pages_total)>;

// Installs `fn` for this thread (an empty function removes it).
void set_page_progress(PageProgressFn fn);

// Called by the PDF route after each page is rendered; does nothing when no
// hook is installed.
void report_page_progress(int pages_done, int pages_total);

}  // namespace mireval
