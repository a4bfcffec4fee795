/*
 * Tests PostQueue, which takes closures from any thread and runs them when run_pending is called,
 * each sender's closures in posting order. Every post calls the wake hook set by set_wake; post
 * returns false and frees the closure when the wake fails or the queue is closed. Closing drops
 * queued closures unrun. During run_pending a throwing closure is skipped, a closure that closes
 * the queue stops the rest, and closures posted meanwhile wait for the next call.
 */
#include "shell/post_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace tolmar::shell {
namespace {

// Counts how many copies of it are alive, so a test sees whether a dropped closure was freed.
struct Token {
    // A weak_ptr to this int expires only when every copy of the Token, including one captured by
    // a closure, is gone.
    std::shared_ptr<int> alive = std::make_shared<int>(0);
};

TEST(PostQueue, runs_posts_from_many_threads_each_in_its_order) {
    PostQueue queue;
    std::atomic<int> wakes{0};
    // Counts wake-ups and reports success, so every post is accepted.
    queue.set_wake([&] { return ++wakes, true; });
    constexpr int senders = 4;
    constexpr int per_sender = 500;
    std::vector<int> last(senders, 0);
    int out_of_order = 0;
    std::vector<std::thread> threads;
    for (int sender = 0; sender < senders; ++sender) {
        threads.emplace_back([&, sender] {
            for (int n = 1; n <= per_sender; ++n) {
                // last and out_of_order are touched only inside closures, which all run on this
                // thread in run_pending after the join, so they need no locking.
                EXPECT_TRUE(queue.post([&, sender, n] {
                    out_of_order += n != last[sender] + 1;
                    last[sender] = n;
                }));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    queue.run_pending();
    EXPECT_EQ(out_of_order, 0);
    EXPECT_EQ(last, std::vector<int>(senders, per_sender));
    // One wake-up per post: 4 senders times 500 posts gives 2000.
    EXPECT_EQ(wakes, senders * per_sender);
}

TEST(PostQueue, refuses_and_frees_what_cannot_run) {
    struct Case {
        const char* name;
        bool wake_works;
        bool close_before_post;
    };
    for (const auto& c : {Case{"failed wake-up", false, false}, Case{"closed queue", true, true},
                          Case{"queued, then closed", true, false}}) {
        PostQueue queue;
        queue.set_wake([&] { return c.wake_works; });
        if (c.close_before_post) {
            queue.close();
        }
        Token token;
        std::weak_ptr<int> watch = token.alive;
        int ran = 0;
        bool posted = queue.post([&ran, token] { ++ran; });
        // Drops the test's own copy, so only the closure's copy keeps the int alive.
        token = Token{};
        if (posted) {
            EXPECT_FALSE(watch.expired()) << c.name << ": a queued closure is kept";
            // Closing frees the waiting closure without running it.
            queue.close();
        }
        EXPECT_EQ(posted, c.wake_works && !c.close_before_post) << c.name;
        EXPECT_TRUE(watch.expired()) << c.name << ": the closure is freed";
        queue.run_pending();
        EXPECT_EQ(ran, 0) << c.name;
        EXPECT_FALSE(queue.post([&ran] { ++ran; })) << c.name;
        // A failed wake-up leaves the queue open, yet each later post is still refused because the
        // wake keeps failing.
        EXPECT_TRUE(queue.closed() || !c.wake_works) << c.name;
    }
}

TEST(PostQueue, a_closure_that_throws_is_passed_over_and_one_that_closes_stops_the_rest) {
    PostQueue queue;
    std::vector<int> ran;
    ASSERT_TRUE(queue.post([&] { ran.push_back(1); }));
    // The exception is caught and the next closure runs; the closure after the one that closes
    // never runs.
    ASSERT_TRUE(queue.post([] { throw 1; }));
    ASSERT_TRUE(queue.post([&] { ran.push_back(2), queue.close(); }));
    ASSERT_TRUE(queue.post([&] { ran.push_back(3); }));
    queue.run_pending();
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    EXPECT_FALSE(queue.post([&] { ran.push_back(4); }));
}

TEST(PostQueue, a_closure_posted_while_running_waits_for_the_next_round) {
    PostQueue queue;
    int ran = 0;
    // The inner post lands during run_pending and runs only on the following call.
    ASSERT_TRUE(queue.post([&] { ++ran, queue.post([&] { ++ran; }); }));
    queue.run_pending();
    EXPECT_EQ(ran, 1);
    queue.run_pending();
    EXPECT_EQ(ran, 2);
}

} // namespace
} // namespace tolmar::shell
