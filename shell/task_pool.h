// TaskPool: a fixed set of worker threads that run posted tasks in posting order, any number at the same time
// up to the pool's size. Tasks may block for a long time (a child process, a 40-second wait); the pool is
// sized so that a few such tasks leave workers free for short ones.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tolmar::shell {

class TaskPool {
public:
    explicit TaskPool(std::size_t workers);
    // stop().
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    // Queues `task`; callable from any thread. A task must not throw (an escaping exception is swallowed).
    void post(std::function<void()> task);

    // Lets running tasks finish, drops the ones that have not started and joins the workers; later posts are
    // dropped. Any thread but a worker; idempotent.
    void stop();

    std::size_t size() const { return workers_.size(); }

private:
    void work();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

} // namespace tolmar::shell
