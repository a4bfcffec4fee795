// Threads with a chosen stack size, for work that needs more (or less) than the platform's default.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "shell/outcome.h"

namespace tolmar::shell {

// The operating system's thread behind a SpawnedThread; each backend's thread.cpp defines it.
struct NativeThread;
// Lets the thread run on its own and frees its NativeThread (the backend's thread.cpp).
struct DetachNativeThread {
    void operator()(NativeThread* thread) const noexcept;
};

// A started thread; join() waits for it, detach() lets it run on its own. Dropping a joinable thread detaches it,
// and so does assigning another thread to it.
class SpawnedThread {
public:
    SpawnedThread(SpawnedThread&&) noexcept;
    SpawnedThread& operator=(SpawnedThread&&) noexcept;
    ~SpawnedThread();

    void join();
    void detach();

private:
    friend Outcome<SpawnedThread> spawn_thread(std::size_t, std::function<void()>);
    explicit SpawnedThread(NativeThread* native);
    // Null once joined or detached.
    std::unique_ptr<NativeThread, DetachNativeThread> native_;
};

// Starts `body` on a new thread whose stack is `stack_size` bytes (0: the platform's default). Fails with the
// operating system's description of the error, such as "Resource temporarily unavailable (os error 11)".
// `body` must not throw; an exception that escapes it ends the process.
[[nodiscard]] Outcome<SpawnedThread> spawn_thread(std::size_t stack_size, std::function<void()> body);

// A request to stop that a thread's sleeps notice at once. Any thread.
class StopSignal {
public:
    void request();
    [[nodiscard]] bool requested() const;
    // Sleeps for `period`; false (and at once) when a stop is or becomes requested.
    [[nodiscard]] bool sleep_for(std::chrono::milliseconds period);

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool requested_ = false;
};

// Threads of the program's own that an owner ends before it goes: stop_all(), and the destructor, call each
// thread's stop function and then join it. An owner that lives as a member of an application must be its last
// member, or be stopped first in its destructor, so that no thread outlives what it uses.
class ThreadOwner {
public:
    ThreadOwner() = default;
    ThreadOwner(const ThreadOwner&) = delete;
    ThreadOwner& operator=(const ThreadOwner&) = delete;
    ~ThreadOwner() { stop_all(); }

    // Any thread. `stop` must make the thread's body return soon.
    void adopt(SpawnedThread thread, std::function<void()> stop);
    // Any thread but an adopted one.
    void stop_all();

private:
    std::mutex mutex_;
    std::vector<std::pair<SpawnedThread, std::function<void()>>> threads_;
};

} // namespace tolmar::shell
