#include "platform/process.h"

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tolmar {
namespace {

tl::expected<ProcessOutput, OsError> shell(const std::string& script, std::vector<std::string> extra = {},
                                           const ProcessOptions& options = {}) {
    std::vector<std::string> args{"-c", script, "sh"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_process("sh", args, options);
}

TEST(RunProcess, captures_both_outputs_and_the_exit_code) {
    auto result = shell("printf 'to out'; printf 'to err' >&2; exit 3");
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->exit_code, 3);
    EXPECT_EQ(result->stdout_data, "to out");
    EXPECT_EQ(result->stderr_data, "to err");
}

TEST(RunProcess, passes_each_argument_unchanged) {
    auto result = shell(R"(printf '%s|' "$@")", {"a b", "'q'", "", "$HOME", "x\"y"});
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->stdout_data, "a b|'q'||$HOME|x\"y|");
}

TEST(RunProcess, reads_large_outputs_on_both_streams_without_blocking) {
    // Each stream far exceeds a pipe's buffer, written alternately so a reader of one stream only would hang.
    auto result = shell("i=0; while [ $i -lt 40 ]; do head -c 65536 /dev/zero; head -c 65536 /dev/zero >&2; "
                        "i=$((i+1)); done");
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->stdout_data.size(), 40u * 65536u);
    EXPECT_EQ(result->stderr_data.size(), 40u * 65536u);
}

TEST(RunProcess, standard_input_is_empty) {
    auto result = shell("cat; echo end");
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->stdout_data, "end\n");
}

TEST(RunProcess, a_program_that_cannot_start_is_an_os_error) {
    for (const char* program : {"tolmar-no-such-program", "/nonexistent/tolmar-no-such-program"}) {
        auto result = run_process(program, std::span<const std::string>{});
        ASSERT_FALSE(result) << program;
        EXPECT_EQ(result.error().code, ENOENT) << program;
        EXPECT_EQ(result.error().text(), "No such file or directory (os error 2)") << program;
    }
}

TEST(RunProcess, a_path_is_run_as_given) {
    auto result = run_process("/bin/sh", std::array<std::string, 2>{"-c", "exit 7"});
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->exit_code, 7);
}

TEST(RunProcess, an_end_by_signal_gives_minus_one) {
    // Also under a time-out that has not passed: only the time-out's own kill counts as timed out.
    ProcessOptions with_timeout;
    with_timeout.timeout = std::chrono::milliseconds(30'000);
    for (const auto& options : {ProcessOptions{}, with_timeout}) {
        auto result = shell("kill -KILL $$", {}, options);
        ASSERT_TRUE(result) << result.error().text();
        EXPECT_EQ(result->exit_code, -1);
        EXPECT_FALSE(result->timed_out);
    }
}

TEST(RunProcess, the_timeout_kills_the_child) {
    ProcessOptions options;
    options.timeout = std::chrono::milliseconds(200);
    auto result = shell("printf started; exec sleep 60", {}, options);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->exit_code, -1);
    EXPECT_TRUE(result->timed_out);
    EXPECT_EQ(result->stdout_data, "started");

    // A child that closes both outputs early is still cut off at its time-out.
    auto closed = shell("printf started; exec >/dev/null 2>&1; exec sleep 60", {}, options);
    ASSERT_TRUE(closed) << closed.error().text();
    EXPECT_EQ(closed->exit_code, -1);
    EXPECT_TRUE(closed->timed_out);
    EXPECT_EQ(closed->stdout_data, "started");
}

TEST(RunProcess, a_child_that_ends_within_the_timeout_keeps_its_exit_code) {
    ProcessOptions options;
    options.timeout = std::chrono::milliseconds(30'000);
    auto result = shell("printf done; exit 4", {}, options);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->exit_code, 4);
    EXPECT_FALSE(result->timed_out);
    EXPECT_EQ(result->stdout_data, "done");
}

TEST(RunProcess, a_grandchild_holding_the_outputs_does_not_keep_the_call_waiting) {
    auto result = shell("sleep 30 & echo parent");
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->exit_code, 0);
    EXPECT_EQ(result->stdout_data, "parent\n");
}

TEST(RunProcess, uncaptured_output_goes_to_the_null_device) {
    ProcessOptions options;
    options.capture_output = false;
    auto result = shell("echo out; echo err >&2; exit 5", {}, options);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->exit_code, 5);
    EXPECT_EQ(result->stdout_data, "");
    EXPECT_EQ(result->stderr_data, "");
}

} // namespace
} // namespace tolmar
