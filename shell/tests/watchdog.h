// For tests that run the real event loop: ends it with code 99 if a test stalls for 60 s.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "shell/app_handle.h"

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

} // namespace tolmar::shell
