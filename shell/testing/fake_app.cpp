/*
 * FakeWindow logs each operation to calls before deciding whether to fail. FakeApp owns its
 * windows and trays in vectors and queues cross-thread closures until the test calls drain().
 * CallRecord turns a Responder's single answer into state that another thread can poll or wait on.
 */
#include "shell/testing/fake_app.h"

#include <cstdlib>

namespace tolmar::shell::testing {

AppHandle& FakeWindow::app() {
    return app_;
}

Outcome<void> FakeWindow::show() {
    // The call is logged even when it then fails, so a test sees every attempt.
    calls.emplace_back("show");
    if (fail_operations) {
        return shell_error("show failed");
    }
    visible = true;
    return {};
}

Outcome<void> FakeWindow::hide() {
    calls.emplace_back("hide");
    if (fail_operations) {
        return shell_error("hide failed");
    }
    visible = false;
    return {};
}

Outcome<void> FakeWindow::set_focus() {
    calls.emplace_back("focus");
    if (fail_operations) {
        return shell_error("focus failed");
    }
    return {};
}

// Unlike the operations above, this query adds nothing to calls.
Outcome<bool> FakeWindow::is_visible() {
    if (fail_visibility) {
        return shell_error("visibility unknown");
    }
    return visible;
}

Outcome<PhysicalSize> FakeWindow::outer_size() {
    return size;
}
Outcome<std::optional<Monitor>> FakeWindow::current_monitor() {
    return monitor;
}

Outcome<void> FakeWindow::set_position(PhysicalPosition where) {
    // For example, position {100, 250} logs "move 100 250"; on failure position keeps its old
    // value.
    calls.push_back("move " + std::to_string(where.x) + " " + std::to_string(where.y));
    if (fail_operations) {
        return shell_error("move failed");
    }
    position = where;
    return {};
}

Window* FakeApp::get_window(std::string_view label) {
    // Linear scan; when two windows share a label, the first one added is returned.
    for (auto& window : windows_) {
        if (window->label() == label) {
            return window.get();
        }
    }
    return nullptr;
}

TrayIcon* FakeApp::tray_by_id(std::string_view id) {
    for (auto& tray : trays_) {
        if (tray->id() == id) {
            return tray.get();
        }
    }
    return nullptr;
}

Outcome<void> FakeApp::build_tray_icon(TrayIconOptions options) {
    if (fail_tray_build) {
        return shell_error("no tray");
    }
    // No check on duplicate ids; tray_by_id finds the earlier tray first.
    trays_.push_back(std::make_unique<FakeTray>(std::move(options)));
    return {};
}

Outcome<void> FakeApp::emit(std::string_view event, std::string_view payload_json) {
    emitted.push_back({std::string(event), std::string(payload_json)});
    return {};
}

bool FakeApp::run_on_main_thread(std::function<void()> closure) {
    // Once loop_ended is set, a closure is neither run nor queued, even on the main thread.
    if (loop_ended) {
        return false;
    }
    // main_thread_ is the thread that constructed the FakeApp. Posting from it runs the closure at
    // once, while posts from other threads wait for drain().
    if (std::this_thread::get_id() == main_thread_) {
        closure();
        return true;
    }
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(closure));
    return true;
}

bool FakeApp::request_exit(int code) {
    // With exit_posts false, the request is refused and not logged.
    if (!exit_posts) {
        return false;
    }
    exit_requests.push_back(code);
    return true;
}

void FakeApp::exit_now(int code) {
    // std::_Exit ends the process without running destructors or atexit handlers.
    std::_Exit(code);
}

std::size_t FakeApp::drain() {
    std::deque<std::function<void()>> ready;
    {
        std::lock_guard lock(mutex_);
        // The swap happens under the lock and the closures run outside it. A closure that posts
        // again queues for the next drain() and does not deadlock.
        ready.swap(queue_);
    }
    for (auto& closure : ready) {
        closure();
    }
    return ready.size();
}

std::size_t FakeApp::posted() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

Invocation CallRecord::make(std::shared_ptr<CallRecord> record, std::string command, nlohmann::json args,
                            std::string window) {
    // The responder shares ownership of the record, so the record outlives the test's pointer
    // while any copy of the responder is alive.
    Responder responder([record](bool ok, std::string json) {
        std::lock_guard lock(record->mutex_);
        record->answered_ = true;
        record->ok_ = ok;
        record->json_ = std::move(json);
        record->thread_ = std::this_thread::get_id();
        record->answered_cv_.notify_all();
    });
    return Invocation{std::move(command), std::move(args), std::move(responder), std::move(window)};
}

bool CallRecord::answered() const {
    std::lock_guard lock(mutex_);
    return answered_;
}

bool CallRecord::wait(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // Returns false if the timeout passes with no answer; the predicate guards against spurious
    // wake-ups.
    return answered_cv_.wait_for(lock, timeout, [this] { return answered_; });
}

bool CallRecord::resolved() const {
    std::lock_guard lock(mutex_);
    return answered_ && ok_;
}

std::string CallRecord::json() const {
    std::lock_guard lock(mutex_);
    return json_;
}

std::string CallRecord::rejection_text() const {
    std::lock_guard lock(mutex_);
    // An unanswered or resolved call gives empty text.
    if (!answered_ || ok_) {
        return {};
    }
    // Parsing does not throw. For example, "\"bad input\"" gives bad input, while an object or
    // malformed JSON gives empty text.
    auto value = nlohmann::json::parse(json_, nullptr, false);
    return value.is_string() ? value.get<std::string>() : std::string();
}

std::thread::id CallRecord::answering_thread() const {
    std::lock_guard lock(mutex_);
    return thread_;
}

} // namespace tolmar::shell::testing
