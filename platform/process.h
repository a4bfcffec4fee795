// Child processes with captured output. One header, one implementation per OS (platform/<os>/process.cpp).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include <tl/expected.hpp>

namespace tolmar {

// An operating-system error: the system's message and its code. text() reads "{message} (os error {code})".
struct OsError {
    std::string message;
    int code = 0;

    std::string text() const { return message + " (os error " + std::to_string(code) + ")"; }
    static OsError from_errno(int code); // message from the system's error table
    static OsError timed_out();          // the system's error for a wait that ran out of time
    static OsError last();               // the calling thread's last error: errno on Linux, GetLastError on Windows
};

struct ProcessOutput {
    int exit_code = 0;       // the program's exit code; -1 when it ended by a signal or its time-out
    std::string stdout_data; // raw bytes, whole
    std::string stderr_data; // raw bytes, whole
    bool timed_out = false;  // the child was killed because its time-out had passed (exit_code is then -1)
};

struct ProcessOptions {
    // Windows: create the process without a console window (CREATE_NO_WINDOW). No effect elsewhere.
    bool no_console_window = true;
    // Capture the two outputs; when false they go to the null device.
    bool capture_output = true;
    // When set, the child is killed once this much time has passed; the result then has exit code -1.
    std::optional<std::chrono::milliseconds> timeout;
};

// Starts `program` (a path, or a bare name looked up on the search path) with `args` as separate arguments,
// standard input from the null device, and waits for its end while reading both outputs concurrently.
// Fails only when the process cannot be started. Blocks the calling thread; safe from any thread.
[[nodiscard]] tl::expected<ProcessOutput, OsError> run_process(const std::filesystem::path& program,
                                                               std::span<const std::string> args,
                                                               const ProcessOptions& options = {});

} // namespace tolmar
