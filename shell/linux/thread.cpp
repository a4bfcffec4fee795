// Threads on POSIX threads: the stack size through the thread's attributes.
#include <pthread.h>

#include <cstring>
#include <memory>
#include <string>

#include "shell/native_thread.h"

namespace tolmar::shell {

struct NativeThread {
    pthread_t handle{};
};

namespace {

std::string os_error_text(int code) {
    return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

// C-linkage entry that pthread_create can call; it runs the body and returns null, a result that
// join_native_thread discards.
extern "C" void* thread_entry(void* body) {
    run_thread_body(body);
    return nullptr;
}

} // namespace

// Dropping a thread that was never joined detaches it, so the system reclaims its resources when
// it ends. The handle wrapper is freed right away.
void DetachNativeThread::operator()(NativeThread* thread) const noexcept {
    pthread_detach(thread->handle);
    delete thread;
}

void join_native_thread(NativeThread* thread) {
    pthread_join(thread->handle, nullptr);
    delete thread;
}

Outcome<NativeThread*> start_native_thread(std::size_t stack_size, void* body) {
    pthread_attr_t attributes;
    if (int rc = pthread_attr_init(&attributes); rc != 0) {
        return shell_error(os_error_text(rc));
    }
    // A zero stack size keeps the attributes' default. Any other size that
    // pthread_attr_setstacksize rejects, such as one below the system minimum, fails the start.
    if (stack_size != 0) {
        if (int rc = pthread_attr_setstacksize(&attributes, stack_size); rc != 0) {
            pthread_attr_destroy(&attributes);
            return shell_error(os_error_text(rc));
        }
    }
    auto thread = std::make_unique<NativeThread>();
    int rc = pthread_create(&thread->handle, &attributes, thread_entry, body);
    // Destroying the attributes does not affect a thread already created from them, so one call
    // serves both outcomes.
    pthread_attr_destroy(&attributes);
    if (rc != 0) {
        return shell_error(os_error_text(rc));
    }
    // Ownership passes to the caller, who ends the handle exactly once, through either
    // join_native_thread or DetachNativeThread.
    return thread.release();
}

} // namespace tolmar::shell
