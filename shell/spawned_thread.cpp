// The portable part of SpawnedThread and spawn_thread: the body's box and who owns the thread. The backend's
// thread.cpp starts, joins and lets go of the operating system's thread (shell/native_thread.h).
#include <exception>
#include <utility>

#include "shell/native_thread.h"

namespace tolmar::shell {

SpawnedThread::SpawnedThread(NativeThread* native) : native_(native) {}
SpawnedThread::SpawnedThread(SpawnedThread&&) noexcept = default;
// The thread this one held is detached as the other takes its place.
SpawnedThread& SpawnedThread::operator=(SpawnedThread&&) noexcept = default;
SpawnedThread::~SpawnedThread() = default;

void SpawnedThread::join() {
    if (native_) {
        join_native_thread(native_.release());
    }
}

void SpawnedThread::detach() {
    native_.reset();
}

void run_thread_body(void* body) {
    std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(body));
    try {
        (*owned)();
    } catch (...) {
        std::terminate();
    }
}

Outcome<SpawnedThread> spawn_thread(std::size_t stack_size, std::function<void()> body) {
    auto boxed = std::make_unique<std::function<void()>>(std::move(body));
    auto native = start_native_thread(stack_size, boxed.get());
    if (!native) {
        return tl::unexpected(native.error());
    }
    boxed.release(); // the thread owns it now
    return SpawnedThread(*native);
}

} // namespace tolmar::shell
