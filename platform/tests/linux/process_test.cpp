// The process runner's Linux-only cases: the search path, signals, errno texts and a shell's grandchildren.
#include "platform/process.h"

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tolmar {
namespace {

// Runs the script through sh -c, so every case built on it also relies on run_process finding the
// bare name "sh" on the search path.
tl::expected<ProcessOutput, OsError> shell(const std::string& script, const ProcessOptions& options = {}) {
    const std::array<std::string, 2> args{"-c", script};
    return run_process("sh", args, options);
}

TEST(RunProcessLinux, a_program_that_cannot_start_is_an_os_error) {
    // A bare name that the path search cannot find and an absolute path that does not exist must
    // both fail to start, giving an error and not an exit code; the error's text joins the system
    // message with its number.
    for (const char* program : {"tolmar-no-such-program", "/nonexistent/tolmar-no-such-program"}) {
        auto result = run_process(program, std::span<const std::string>{});
        ASSERT_FALSE(result) << program;
        EXPECT_EQ(result.error().code, ENOENT) << program;
        EXPECT_EQ(result.error().text(), "No such file or directory (os error 2)") << program;
    }
}

TEST(RunProcessLinux, a_bare_name_is_looked_up_on_the_path_and_a_path_run_as_given) {
    auto bare = shell("exit 6");
    ASSERT_TRUE(bare) << bare.error().text();
    EXPECT_EQ(bare->exit_code, 6);
    auto path = run_process("/bin/sh", std::array<std::string, 2>{"-c", "exit 7"});
    ASSERT_TRUE(path) << path.error().text();
    EXPECT_EQ(path->exit_code, 7);
}

TEST(RunProcessLinux, an_end_by_signal_gives_minus_one) {
    // Also under a time-out that has not passed: only the time-out's own kill counts as timed out.
    ProcessOptions with_timeout;
    with_timeout.timeout = std::chrono::milliseconds(30'000);
    for (const auto& options : {ProcessOptions{}, with_timeout}) {
        // kill -KILL $$ makes the shell kill itself, so the child ends by a signal with no exit
        // status, long before the 30-second time-out.
        auto result = shell("kill -KILL $$", options);
        ASSERT_TRUE(result) << result.error().text();
        EXPECT_EQ(result->exit_code, -1);
        EXPECT_FALSE(result->timed_out);
    }
}

TEST(RunProcessLinux, a_grandchild_holding_the_outputs_does_not_keep_the_call_waiting) {
    // The backgrounded sleep inherits the shell's outputs and keeps them open for 30 s after the
    // shell exits; the result must still come back with the shell's own exit code and output.
    auto result = shell("sleep 30 & echo parent");
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->exit_code, 0);
    EXPECT_EQ(result->stdout_data, "parent\n");
}

TEST(RunProcessLinux, the_time_out_error_is_etimedout) {
    EXPECT_EQ(OsError::timed_out().text(), "Connection timed out (os error 110)");
}

} // namespace
} // namespace tolmar
