// The portable part of shell/thread.h: stop signals and the owner that ends threads.
#include "shell/thread.h"

namespace tolmar::shell {

void StopSignal::request() {
    {
        const std::lock_guard lock(mutex_);
        requested_ = true;
    }
    changed_.notify_all();
}

bool StopSignal::requested() const {
    const std::lock_guard lock(mutex_);
    return requested_;
}

bool StopSignal::sleep_for(std::chrono::milliseconds period) {
    std::unique_lock lock(mutex_);
    return !changed_.wait_for(lock, period, [this] { return requested_; });
}

void ThreadOwner::adopt(SpawnedThread thread, std::function<void()> stop) {
    const std::lock_guard lock(mutex_);
    threads_.emplace_back(std::move(thread), std::move(stop));
}

void ThreadOwner::stop_all() {
    std::vector<std::pair<SpawnedThread, std::function<void()>>> ending;
    {
        const std::lock_guard lock(mutex_);
        ending.swap(threads_);
    }
    // Every thread is asked first, so they end together rather than one after the other.
    for (auto& [thread, stop] : ending) {
        if (stop) {
            stop();
        }
    }
    for (auto& entry : ending) {
        entry.first.join();
    }
}

} // namespace tolmar::shell
