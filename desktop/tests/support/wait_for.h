// Waiting in tests: poll a condition until it holds or a deadline passes, never a bare fixed sleep.
#pragma once

#include <chrono>
#include <thread>

namespace tolmar::test {

// Calls `predicate` until it returns true (then true) or `deadline` has passed (then false, after one last try).
template <typename Predicate>
bool wait_for(Predicate&& predicate, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= until) {
            return predicate();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace tolmar::test
