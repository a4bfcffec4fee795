// The recovery limit on its own clock: failures are given their times, so the period is exact.
#include "shell/recovery_limit.h"

#include <gtest/gtest.h>

#include <vector>

namespace tolmar::shell {
namespace {

using std::chrono::seconds;

// Each case feeds its failure times to a fresh limit and compares every answer. Three failures
// within 60 s pass and the next is refused: in the burst 0, 0 and 1 pass and 2 is refused. At 60
// the failure at 0 has left the period, so 0, 10, 20, 60 all pass, while 59 is refused.
TEST(RecoveryLimit, allows_a_few_recoveries_within_the_period_and_refuses_the_next) {
    struct Case {
        const char* name;
        std::vector<int> at; // seconds from the start, one failure each
        std::vector<bool> allowed;
    };
    const std::vector<Case> cases{
        {"one failure", {0}, {true}},
        {"a burst", {0, 0, 1, 2, 3}, {true, true, true, false, false}},
        {"spread over more than the period", {0, 25, 50, 75, 100, 125}, {true, true, true, true, true, true}},
        {"the oldest leaves the period exactly at its end", {0, 10, 20, 60}, {true, true, true, true}},
        {"one second short of that", {0, 10, 20, 59}, {true, true, true, false}},
        {"a quiet period after a refusal", {0, 1, 2, 3, 200, 201, 202}, {true, true, true, false, true, true, true}},
    };
    for (const auto& c : cases) {
        RecoveryLimit limit;
        // Times start 1000 s past the clock's epoch, more than one 60 s period, so a period
        // reaching back from any failure stays after the epoch.
        const auto start = RecoveryLimit::Clock::time_point() + seconds(1000);
        std::vector<bool> allowed;
        for (int at : c.at) {
            allowed.push_back(limit.allow(start + seconds(at)));
        }
        EXPECT_EQ(allowed, c.allowed) << c.name;
    }
}

TEST(RecoveryLimit, names_the_failures_and_the_period) {
    EXPECT_EQ(RecoveryLimit::text(),
              "the web view failed 4 times within 60 seconds; the program ends instead of loading the page again");
}

} // namespace
} // namespace tolmar::shell
