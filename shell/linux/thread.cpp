#include "shell/thread.h"

#include <pthread.h>

#include <cstring>
#include <exception>
#include <string>
#include <utility>

namespace tolmar::shell {

struct SpawnedThread::State {
    pthread_t handle{};
    bool joinable = true;
};

namespace {

std::string os_error_text(int code) {
    return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

extern "C" void* thread_entry(void* raw) {
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(raw));
    try {
        (*body)();
    } catch (...) {
        std::terminate();
    }
    return nullptr;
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
    if (state_ && state_->joinable) {
        pthread_join(state_->handle, nullptr);
        state_->joinable = false;
    }
}

void SpawnedThread::detach() {
    if (state_ && state_->joinable) {
        pthread_detach(state_->handle);
        state_->joinable = false;
    }
}

Outcome<SpawnedThread> spawn_thread(std::size_t stack_size, std::function<void()> body) {
    pthread_attr_t attributes;
    if (int rc = pthread_attr_init(&attributes); rc != 0) {
        return shell_error(os_error_text(rc));
    }
    if (stack_size != 0) {
        if (int rc = pthread_attr_setstacksize(&attributes, stack_size); rc != 0) {
            pthread_attr_destroy(&attributes);
            return shell_error(os_error_text(rc));
        }
    }
    auto state = std::make_unique<SpawnedThread::State>();
    auto boxed = std::make_unique<std::function<void()>>(std::move(body));
    int rc = pthread_create(&state->handle, &attributes, thread_entry, boxed.get());
    pthread_attr_destroy(&attributes);
    if (rc != 0) {
        return shell_error(os_error_text(rc));
    }
    boxed.release(); // the thread owns it now
    return SpawnedThread(std::move(state));
}

} // namespace tolmar::shell
