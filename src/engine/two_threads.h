// Two pieces of work at once: `here` on the calling thread, `there` on a
// second one. Returns when both are done; an exception of either reaches the
// caller (that of `here` when both fail), none is lost on the second thread.
//
// may_use_two_cores(): whether the process may run on more than one core (its
// CPU affinity, as taskset or a container's cpuset leaves it). A second
// thread on a process held to one core only takes turns with the first.
#pragma once

#include <exception>
#include <thread>

#ifdef __linux__
#include <sched.h>
#endif

namespace mireval {

inline bool may_use_two_cores() {
#ifdef __linux__
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set) > 1;
#endif
    return std::thread::hardware_concurrency() > 1;
}

template <class Here, class There>
void run_on_two_threads(Here&& here, There&& there) {
    std::exception_ptr failure;
    std::thread second([&] {
        try {
            there();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    try {
        here();
    } catch (...) {
        second.join();
        throw;
    }
    second.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace mireval
