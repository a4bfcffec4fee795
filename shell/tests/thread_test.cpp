/*
 * Tests StopSignal, whose sleep_for returns true when it sleeps its full time and false once a
 * stop is requested. They also test ThreadOwner, which on its end calls the stop callback given
 * with each adopted thread and joins that thread.
 */
#include "shell/thread.h"

#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

namespace tolmar::shell {
namespace {

using namespace std::chrono_literals;

TEST(StopSignal, a_sleep_ends_at_the_request_and_later_ones_do_not_start) {
    StopSignal stop;
    EXPECT_TRUE(stop.sleep_for(1ms));
    auto sleeper = spawn_thread(0, [&stop] { EXPECT_FALSE(stop.sleep_for(std::chrono::hours(1))); });
    ASSERT_TRUE(sleeper);
    stop.request();
    sleeper->join(); // would hang for an hour if the request went unnoticed
    EXPECT_TRUE(stop.requested());
    // A request stays in force: a later sleep returns false at once instead of waiting the hour.
    EXPECT_FALSE(stop.sleep_for(std::chrono::hours(1)));
}

TEST(ThreadOwner, stops_and_joins_every_thread_it_owns) {
    std::atomic<int> ended{0};
    StopSignal first;
    StopSignal second;
    {
        ThreadOwner owner;
        for (StopSignal* stop : {&first, &second}) {
            auto thread = spawn_thread(0, [stop, &ended] {
                while (stop->sleep_for(std::chrono::hours(1))) {
                }
                ++ended;
            });
            ASSERT_TRUE(thread);
            owner.adopt(std::move(*thread), [stop] { stop->request(); });
        }
        EXPECT_EQ(ended.load(), 0);
    }
    EXPECT_EQ(ended.load(), 2);
}

} // namespace
} // namespace tolmar::shell
