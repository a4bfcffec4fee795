// Waits on a condition with a bound, for tests.
#pragma once

#include <chrono>
#include <thread>

namespace tolmar::test {

// Polls `predicate` until it holds or `limit` has passed; the result of its last call.
template <typename Predicate>
bool wait_for(Predicate predicate, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (predicate()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return predicate();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace tolmar::test
