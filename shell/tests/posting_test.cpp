// Posting to the event-loop thread of the real shell, and its end: closures run on that thread only, in each
// thread's posting order, and once the loop has ended every post fails and runs nothing, while tasks are still
// posting and answering as the application goes.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include "shell/application.h"

namespace tolmar::shell {
namespace {

AppContext windowless_context() {
    AppContext context;
    context.product_name = "Fixture";
    context.version = "0.0.1";
    std::random_device random;
    context.identifier = "test.tolmar.posting." + std::to_string(random());
    return context;
}

constexpr int exit_after = 200;
constexpr int rounds = 25;
constexpr int tasks = 4;

struct Tally {
    std::thread::id main_thread;
    std::atomic<bool> loop_over{false};
    std::atomic<int> ran{0};
    std::atomic<int> ran_off_main{0};
    std::atomic<int> ran_after_end{0};
    std::atomic<int> out_of_order{0};
    std::atomic<int> started{0};
    bool exit_asked = false; // main thread only
    std::atomic<int> refused{0};
    std::atomic<int> answered_after_refusal{0};
    std::atomic<int> threads_done{0};

    // Returns how many closures have run.
    int check(int sender, int number, std::map<int, int>& last) {
        if (std::this_thread::get_id() != main_thread) {
            ++ran_off_main;
        }
        if (loop_over) {
            ++ran_after_end;
        }
        auto& previous = last[sender];
        if (number != previous + 1) {
            ++out_of_order;
        }
        previous = number;
        return ++ran;
    }
};

// One sender: posts numbered closures until a post fails, then posts once more, which must fail too.
void post_until_refused(AppHandle& app, Tally& tally, std::map<int, int>& last, int sender) {
    ++tally.started;
    for (int number = 1;; ++number) {
        bool posted = app.run_on_main_thread([&app, &tally, &last, sender, number] {
            // The exit request lands while every sender is in full flow.
            if (tally.check(sender, number, last) >= exit_after && tally.started == tasks + 1 &&
                !std::exchange(tally.exit_asked, true)) {
                app.request_exit(5);
            }
        });
        if (!posted) {
            break;
        }
    }
    ++tally.refused;
    if (app.run_on_main_thread([&tally] { ++tally.answered_after_refusal; })) {
        ++tally.answered_after_refusal;
    }
    ++tally.threads_done;
}

TEST(ShellPosting, loop_end_refuses_every_later_post_while_tasks_still_post) {
    for (int round = 0; round < rounds; ++round) {
        Tally tally;
        tally.main_thread = std::this_thread::get_id();
        std::map<int, int> last; // touched on the main thread only
        int code = -1;
        {
            auto built =
                Builder::default_builder()
                    .worker_threads(tasks)
                    .setup([&](AppHandle& app) -> Outcome<void> {
                        for (int sender = 0; sender < tasks; ++sender) {
                            app.spawn_task(
                                [&app, &tally, &last, sender] { post_until_refused(app, tally, last, sender); });
                        }
                        // A thread of the program's own posts as well; its stop is a no-op, as it ends
                        // by itself once its posts fail.
                        auto own =
                            spawn_thread(0, [&app, &tally, &last] { post_until_refused(app, tally, last, tasks); });
                        if (!own) {
                            return tl::unexpected(own.error());
                        }
                        app.adopt_thread(std::move(*own), [] {});
                        return {};
                    })
                    .build(windowless_context());
            ASSERT_TRUE(built) << built.error();
            code = built->run();
            tally.loop_over = true;
            EXPECT_FALSE(built->handle().run_on_main_thread([&tally] { ++tally.answered_after_refusal; }));
            EXPECT_FALSE(built->handle().request_exit(0));
        } // the application goes: its pool and threads are joined here
        tally.loop_over = true;
        ASSERT_EQ(code, 5) << "round " << round;
        EXPECT_GE(tally.ran, exit_after) << "round " << round;
        EXPECT_EQ(tally.ran_off_main, 0) << "round " << round;
        EXPECT_EQ(tally.ran_after_end, 0) << "round " << round;
        EXPECT_EQ(tally.out_of_order, 0) << "round " << round;
        EXPECT_EQ(tally.refused, tasks + 1) << "round " << round;
        EXPECT_EQ(tally.threads_done, tasks + 1) << "round " << round;
        EXPECT_EQ(tally.answered_after_refusal, 0) << "round " << round;
    }
}

} // namespace
} // namespace tolmar::shell
