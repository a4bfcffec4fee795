#include "shell/post_queue.h"

#include <utility>

namespace tolmar::shell {

bool PostQueue::post(std::function<void()> closure) {
    const std::lock_guard lock(mutex_);
    if (closed_) {
        return false;
    }
    queue_.push_back(std::move(closure));
    if (wake_ && !wake_()) {
        // The closure goes back to the caller's thread to be dropped there, after the lock.
        closure = std::move(queue_.back());
        queue_.pop_back();
        return false;
    }
    return true;
}

void PostQueue::run_pending() {
    std::size_t count = 0;
    {
        const std::lock_guard lock(mutex_);
        count = queue_.size();
    }
    // Closures posted while these run wait for the next wake-up, so a closure that posts cannot starve the loop.
    for (; count > 0; --count) {
        std::function<void()> closure;
        {
            const std::lock_guard lock(mutex_);
            if (closed_ || queue_.empty()) {
                return;
            }
            closure = std::move(queue_.front());
            queue_.pop_front();
        }
        try {
            closure();
        } catch (...) {
            // Posted closures report nothing across the event loop.
        }
    }
}

void PostQueue::close() {
    std::deque<std::function<void()>> dropped;
    {
        const std::lock_guard lock(mutex_);
        closed_ = true;
        dropped.swap(queue_);
    }
}

bool PostQueue::closed() const {
    const std::lock_guard lock(mutex_);
    return closed_;
}

} // namespace tolmar::shell
