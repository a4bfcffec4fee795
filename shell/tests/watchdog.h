// For tests that run the real event loop: ends it with code 99 if a test stalls for 60 s.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "shell/app_handle.h"
#include "shell/application.h"

namespace tolmar::shell {

class Watchdog {
public:
    static constexpr int stalled = 99;

    explicit Watchdog(AppHandle& app)
        : thread_([this, &app] {
              std::unique_lock lock(mutex_);
              if (!done_cv_.wait_for(lock, std::chrono::seconds(60), [this] { return done_; })) {
                  app.request_exit(stalled);
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        done_cv_.notify_all();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    std::thread thread_;
};

// Builds the shell from `builder` for `context` and runs its event loop under a watchdog: the loop's exit code,
// or -1 (and a failure of the test) when the shell cannot be built. For a test that needs nothing of the shell
// once its loop has ended.
inline int run_watched(Builder& builder, AppContext context) {
    auto built = builder.build(std::move(context));
    if (!built) {
        ADD_FAILURE() << built.error();
        return -1;
    }
    Watchdog watchdog(built->handle());
    return built->run();
}

} // namespace tolmar::shell
