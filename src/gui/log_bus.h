// LogBus: carries log lines from any thread to the window's log panel.
//
// A bounded first-in-first-out queue of lines, each stamped "[HH:MM:SS] "
// with the local wall-clock time when it was emitted. Any thread may emit;
// only the event loop drains. Emitting never waits on a consumer and never
// throws: when the queue is full the oldest line makes room for the new one.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace mireval {

class LogBus {
public:
    // A `maxsize` of 0 means unbounded.
    explicit LogBus(size_t maxsize = 500);

    // Stamps `msg` and appends it; drops the oldest line when full.
    void emit(const std::string& msg) noexcept;
    // Every line present, oldest first; empty when there is none.
    std::vector<std::string> drain();
    // Removes every line present.
    void clear() noexcept;

    size_t maxsize() const { return maxsize_; }

private:
    const size_t maxsize_;
    // The queue's own lock: held only for one push or pop-all, never while
    // anything else runs, so no caller waits on a consumer.
    std::mutex mutex_;
    std::deque<std::string> lines_;
};

// "[" + local time as %H:%M:%S + "] " + msg.
std::string _timestamped(const std::string& msg);

}  // namespace mireval
