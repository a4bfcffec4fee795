// What each backend's thread.cpp does for the portable thread code (shell/spawned_thread.cpp): start, join and
// let go of the operating system's threads. Internal to the shell.
#pragma once

#include <cstddef>

#include "shell/outcome.h"
#include "shell/thread.h"

namespace tolmar::shell {

// Starts a thread whose stack is `stack_size` bytes (0: the platform's default) and whose first call is
// run_thread_body(body). Fails with the operating system's description of the error; `body` is then still the
// caller's. The caller owns the NativeThread: join_native_thread or DetachNativeThread frees it.
[[nodiscard]] Outcome<NativeThread*> start_native_thread(std::size_t stack_size, void* body);
// Waits for the thread to end and frees `thread`.
void join_native_thread(NativeThread* thread);

// Portable: what a new thread runs. Takes over `body`, a std::function<void()> boxed by spawn_thread, runs it and
// frees it; an exception that escapes it ends the process.
void run_thread_body(void* body);

} // namespace tolmar::shell
