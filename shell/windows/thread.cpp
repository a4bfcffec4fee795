#include "shell/thread.h"

#include <windows.h>

#include <exception>
#include <string>
#include <utility>

#include "shell/windows/text.h"

namespace tolmar::shell {

struct SpawnedThread::State {
    HANDLE handle = nullptr;
};

namespace {

DWORD WINAPI thread_entry(void* raw) {
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(raw));
    try {
        (*body)();
    } catch (...) {
        std::terminate();
    }
    return 0;
}

} // namespace

SpawnedThread::SpawnedThread(std::unique_ptr<State> state) : state_(std::move(state)) {}
SpawnedThread::SpawnedThread(SpawnedThread&&) noexcept = default;
SpawnedThread& SpawnedThread::operator=(SpawnedThread&& other) noexcept {
    if (this != &other) {
        detach();
        state_ = std::move(other.state_);
    }
    return *this;
}
SpawnedThread::~SpawnedThread() {
    detach();
}

void SpawnedThread::join() {
    if (state_ && state_->handle != nullptr) {
        WaitForSingleObject(state_->handle, INFINITE);
        CloseHandle(state_->handle);
        state_->handle = nullptr;
    }
}

void SpawnedThread::detach() {
    if (state_ && state_->handle != nullptr) {
        CloseHandle(state_->handle);
        state_->handle = nullptr;
    }
}

Outcome<SpawnedThread> spawn_thread(std::size_t stack_size, std::function<void()> body) {
    auto boxed = std::make_unique<std::function<void()>>(std::move(body));
    // The size is what the thread reserves, not merely its first commit: the whole stack is there to use.
    HANDLE handle = CreateThread(nullptr, stack_size, thread_entry, boxed.get(),
                                 stack_size != 0 ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0, nullptr);
    if (handle == nullptr) {
        return shell_error(windows_error_text(GetLastError()));
    }
    boxed.release(); // the thread owns it now
    auto state = std::make_unique<SpawnedThread::State>();
    state->handle = handle;
    return SpawnedThread(std::move(state));
}

} // namespace tolmar::shell
