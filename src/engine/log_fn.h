// The log callback that components receive at construction: one line of
// plain text per call. An empty function means "do not log".
#pragma once

#include <functional>
#include <string>

namespace mireval {

using LogFn = std::function<void(const std::string& line)>;

inline void log_line(const LogFn& fn, const std::string& line) {
    if (fn) fn(line);
}

}  // namespace mireval
