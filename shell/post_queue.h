// PostQueue: closures handed from any thread to the event-loop thread, run there in posting order. The backend
// supplies the wake-up: a call that makes its loop call run_pending() soon. Once the loop has ended (close()),
// every post fails and runs nothing; the check and the queueing happen under one lock, so no post can slip in
// between the end of the loop and its refusal.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace tolmar::shell {

class PostQueue {
public:
    // Called under the queue's lock from the posting thread; false when the loop could not be reached (its
    // window is gone), and the post then fails. It must not call back into the queue.
    using Wake = std::function<bool()>;

    PostQueue() = default;
    PostQueue(const PostQueue&) = delete;
    PostQueue& operator=(const PostQueue&) = delete;

    // Loop thread, before the first post.
    void set_wake(Wake wake) { wake_ = std::move(wake); }

    // Any thread. Queues `closure`; false, with the closure dropped on the calling thread, when the queue is
    // closed or the wake-up failed.
    bool post(std::function<void()> closure);
    // Loop thread: runs the closures queued before this call, in order, unless a closure closes the queue.
    // A closure that throws is passed over.
    void run_pending();
    // Loop thread: refuses every later post and drops the closures not yet run. Idempotent.
    void close();
    bool closed() const;

private:
    mutable std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
    bool closed_ = false;
    Wake wake_;
};

} // namespace tolmar::shell
