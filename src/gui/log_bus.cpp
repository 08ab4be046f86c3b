/*
 * Stamps log lines with the local time and holds them in a queue behind one mutex until a consumer
 * takes them as a batch.
 */
#include "log_bus.h"

#include <ctime>

namespace mireval {

std::string _timestamped(const std::string& msg) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[16];
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
    return std::string("[") + stamp + "] " + msg;
}

LogBus::LogBus(size_t maxsize) : maxsize_(maxsize) {}

void LogBus::emit(const std::string& msg) noexcept {
    try {
        // Formatted before locking, so other threads wait only for the queue update.
        std::string line = _timestamped(msg);
        std::lock_guard<std::mutex> lock(mutex_);
        while (maxsize_ != 0 && lines_.size() >= maxsize_) lines_.pop_front();
        lines_.push_back(std::move(line));
    } catch (...) {
        // Out of memory while logging: the line is lost, the caller goes on.
    }
}

std::vector<std::string> LogBus::drain() {
    std::deque<std::string> taken;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The swap empties the queue in constant time; the strings are moved out after the lock is
        // released.
        taken.swap(lines_);
    }
    return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
}

void LogBus::clear() noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
}

}  // namespace mireval
