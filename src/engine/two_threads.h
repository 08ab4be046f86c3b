// Two pieces of work at once: `here` on the calling thread, `there` on a
// second one. Returns when both are done; an exception of either reaches the
// caller (that of `here` when both fail), none is lost on the second thread.
#pragma once

#include <exception>
#include <thread>

namespace mireval {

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
