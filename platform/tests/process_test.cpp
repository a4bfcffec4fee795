#include "platform/process.h"

#include <array>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/system.h"

namespace tolmar {
namespace {

using namespace std::chrono_literals;

// The test child (fixtures/child.cpp), which the build puts beside this program.
std::filesystem::path test_child() {
    return current_exe_path().value_or("").parent_path() / executable_name("tolmar_platform_test_child");
}

// Runs the test child (fixtures/child.cpp) with these steps.
tl::expected<ProcessOutput, OsError> child(std::vector<std::string> steps, const ProcessOptions& options = {}) {
    return run_process(test_child(), steps, options);
}

TEST(RunProcess, captures_both_outputs_and_the_exit_code) {
    auto result = child({"out:to out", "err:to err", "exit:3"});
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->exit_code, 3);
    EXPECT_EQ(result->stdout_data, "to out");
    EXPECT_EQ(result->stderr_data, "to err");
    EXPECT_FALSE(result->timed_out);
}

TEST(RunProcess, passes_each_argument_unchanged) {
    // Blanks, quotes and backslashes in every position the Windows command-line rules treat apart.
    const std::vector<std::string> arguments{
        "a b",
        "'q'",
        "",
        "$HOME",
        "x\"y",
        "\"",
        "\\",
        "ends in \\",
        "\\\\",
        "a\\",
        "a\\\"b",
        "tab\there",
        "\\\\server\\share",
        "line\nbreak",
        "%PATH%",
        "semi;colon",
    };
    std::vector<std::string> steps{"args"};
    steps.insert(steps.end(), arguments.begin(), arguments.end());
    auto result = child(steps);
    ASSERT_TRUE(result) << result.error().text();
    std::string expected;
    for (const auto& argument : arguments) {
        expected += argument + "|";
    }
    EXPECT_EQ(result->stdout_data, expected);
}

TEST(RunProcess, reads_large_outputs_on_both_streams_without_blocking) {
    // Each stream far exceeds a pipe's buffer, written alternately so a reader of one stream only would hang.
    auto result = child({"flood:40:65536"});
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->exit_code, 0);
    EXPECT_EQ(result->stdout_data.size(), 40u * 65536u);
    EXPECT_EQ(result->stderr_data.size(), 40u * 65536u);
}

TEST(RunProcess, standard_input_is_empty) {
    auto result = child({"stdin", "out:end"});
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->stdout_data, "end");
}

TEST(RunProcess, the_timeout_kills_the_child) {
    // The child prints its first line, then sleeps far past its time-out; the output from before the kill is
    // kept. A child can take longer to start than a short time-out (a Wine child on a busy machine does), and
    // is then killed before its first line, which is a time-out all the same: so each run must time out, and
    // the time-out grows until the child's first line comes before it, within a bound.
    for (const bool close_first : {false, true}) {
        std::vector<std::string> steps{"out:started"};
        if (close_first) {
            steps.push_back("close"); // a child that closes both outputs early is still cut off
        }
        steps.push_back("sleep:120000");
        const auto started = std::chrono::steady_clock::now();
        ProcessOptions options;
        tl::expected<ProcessOutput, OsError> result;
        for (options.timeout = 200ms; *options.timeout <= 51'200ms; options.timeout = *options.timeout * 2) {
            result = child(steps, options);
            ASSERT_TRUE(result) << result.error().text();
            EXPECT_EQ(result->exit_code, -1) << close_first;
            EXPECT_TRUE(result->timed_out) << close_first;
            if (!result->stdout_data.empty()) {
                break;
            }
        }
        EXPECT_EQ(result->stdout_data, "started") << close_first;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 110s) << "the child's sleep was not cut short";
    }
}

TEST(RunProcess, a_child_that_ends_within_the_timeout_keeps_its_exit_code) {
    ProcessOptions options;
    options.timeout = 30'000ms;
    for (const auto& steps : {std::vector<std::string>{"out:done", "exit:4"},
                              std::vector<std::string>{"out:done", "close", "sleep:100", "exit:4"}}) {
        auto result = child(steps, options);
        ASSERT_TRUE(result) << result.error().text();
        EXPECT_EQ(result->exit_code, 4) << steps.size();
        EXPECT_FALSE(result->timed_out) << steps.size();
        EXPECT_EQ(result->stdout_data, "done") << steps.size();
    }
}

TEST(RunProcess, uncaptured_output_goes_to_the_null_device) {
    ProcessOptions options;
    options.capture_output = false;
    auto result = child({"out:out", "err:err", "flood:4:65536", "exit:5"}, options);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->exit_code, 5);
    EXPECT_EQ(result->stdout_data, "");
    EXPECT_EQ(result->stderr_data, "");
}

TEST(RunProcess, children_started_at_once_each_get_their_own_outputs) {
    // Each run's pipes reach its own child only, so no run waits for another's child to end.
    std::vector<std::thread> threads;
    std::array<tl::expected<ProcessOutput, OsError>, 4> results;
    for (std::size_t i = 0; i < results.size(); ++i) {
        threads.emplace_back([&results, i] {
            results[i] = child({"out:" + std::to_string(i), "sleep:" + std::to_string(300 * i), "err:done"});
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (std::size_t i = 0; i < results.size(); ++i) {
        ASSERT_TRUE(results[i]) << results[i].error().text();
        EXPECT_EQ(results[i]->stdout_data, std::to_string(i));
        EXPECT_EQ(results[i]->stderr_data, "done");
    }
}

} // namespace
} // namespace tolmar
