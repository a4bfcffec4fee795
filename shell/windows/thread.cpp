// Threads on Win32 threads: the stack size as the thread's reservation.
#include <windows.h>

#include <memory>

#include "shell/native_thread.h"
#include "shell/windows/text.h"

namespace tolmar::shell {

struct NativeThread {
    HANDLE handle = nullptr;
};

namespace {

DWORD WINAPI thread_entry(void* body) {
    run_thread_body(body);
    return 0;
}

} // namespace

void DetachNativeThread::operator()(NativeThread* thread) const noexcept {
    CloseHandle(thread->handle);
    delete thread;
}

void join_native_thread(NativeThread* thread) {
    WaitForSingleObject(thread->handle, INFINITE);
    CloseHandle(thread->handle);
    delete thread;
}

Outcome<NativeThread*> start_native_thread(std::size_t stack_size, void* body) {
    auto thread = std::make_unique<NativeThread>();
    // The size is what the thread reserves, not merely its first commit: the whole stack is there to use.
    thread->handle = CreateThread(nullptr, stack_size, thread_entry, body,
                                  stack_size != 0 ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0, nullptr);
    if (thread->handle == nullptr) {
        return shell_error(windows_error_text(GetLastError()));
    }
    return thread.release();
}

} // namespace tolmar::shell
