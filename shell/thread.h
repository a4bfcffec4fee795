// Threads with a chosen stack size, for work that needs more (or less) than the platform's default.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "shell/outcome.h"

namespace tolmar::shell {

// A started thread; join() waits for it, detach() lets it run on its own. Dropping a joinable thread detaches it.
class SpawnedThread {
public:
    SpawnedThread(SpawnedThread&&) noexcept;
    SpawnedThread& operator=(SpawnedThread&&) noexcept;
    ~SpawnedThread();

    void join();
    void detach();

private:
    friend Outcome<SpawnedThread> spawn_thread(std::size_t, std::function<void()>);
    struct State;
    explicit SpawnedThread(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Starts `body` on a new thread whose stack is `stack_size` bytes (0: the platform's default). Fails with the
// operating system's description of the error, such as "Resource temporarily unavailable (os error 11)".
// `body` must not throw; an exception that escapes it ends the process.
[[nodiscard]] Outcome<SpawnedThread> spawn_thread(std::size_t stack_size, std::function<void()> body);

} // namespace tolmar::shell
