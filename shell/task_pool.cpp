/*
 * Each worker sleeps on one condition variable until a task is queued or stop() is called. post()
 * appends under the mutex and wakes one worker, and a worker takes the oldest task under the same
 * mutex and runs it outside the lock. stop() sets the flag, drops the queue and joins every
 * worker.
 */
#include "shell/task_pool.h"

namespace tolmar::shell {

TaskPool::TaskPool(std::size_t workers) {
    workers_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
        // Workers use mutex_, wake_, queue_ and stopping_ at once; these are declared before
        // workers_, so they are already constructed when the first thread starts.
        workers_.emplace_back([this] { work(); });
    }
}

TaskPool::~TaskPool() {
    stop();
}

void TaskPool::stop() {
    // Tasks that never started are destroyed at the end of stop(), after the lock is released.
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        dropped.swap(queue_);
    }
    wake_.notify_all();
    for (auto& worker : workers_) {
        // A joined thread is no longer joinable, so a second stop() (the destructor after an
        // explicit call) joins nothing.
        if (worker.joinable()) {
            worker.join();
        }
    }
}

void TaskPool::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        // A task posted after stop() is neither queued nor run; it is destroyed on the posting
        // thread.
        if (stopping_) {
            return;
        }
        queue_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void TaskPool::work() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            // A stopping worker takes no further task, even if one is queued.
            if (stopping_) {
                return;
            }
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        try {
            task();
        } catch (...) {
            // A task answers its own call; nothing may cross the worker's entry.
        }
    }
}

} // namespace tolmar::shell
