// FakeApp: a hand-written stand-in for the shell in unit tests. Windows and the tray record what is done to them
// and answer as the test sets them up; closures posted to the "event-loop thread" queue up until the test drains
// them on its own thread; tasks run on a real worker pool.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/app_handle.h"
#include "shell/invoke.h"
#include "shell/task_pool.h"

namespace tolmar::shell::testing {

class FakeApp;

class FakeWindow : public Window {
public:
    FakeWindow(FakeApp& app, std::string label) : app_(app), label_(std::move(label)) {}

    const std::string& label() const override { return label_; }
    AppHandle& app() override;
    Outcome<void> show() override;
    Outcome<void> hide() override;
    Outcome<void> set_focus() override;
    Outcome<bool> is_visible() override;
    Outcome<PhysicalSize> outer_size() override;
    Outcome<std::optional<Monitor>> current_monitor() override;
    Outcome<void> set_position(PhysicalPosition position) override;

    // What the test sets up.
    bool visible = false;
    bool fail_visibility = false;
    bool fail_operations = false; // show, hide, focus and position fail
    Outcome<PhysicalSize> size = PhysicalSize{360, 600};
    Outcome<std::optional<Monitor>> monitor = std::optional<Monitor>(Monitor{{0, 0}, {1920, 1080}, 1.0});

    // What happened, in order: "show", "hide", "focus", "move X Y".
    std::vector<std::string> calls;
    std::optional<PhysicalPosition> position;

private:
    FakeApp& app_;
    std::string label_;
};

class FakeTray : public TrayIcon {
public:
    explicit FakeTray(TrayIconOptions options) : options(std::move(options)) {}
    const std::string& id() const override { return options.id; }
    Outcome<void> set_icon(const TrayIconImage& image) override {
        if (fail_set_icon) {
            return shell_error("cannot set the icon");
        }
        icons.push_back(image.image);
        return {};
    }

    TrayIconOptions options;
    std::vector<Image> icons; // images set after construction
    bool fail_set_icon = false;
};

struct EmittedEvent {
    std::string event;
    std::string payload;
};

class FakeApp : public AppHandle {
public:
    explicit FakeApp(std::size_t workers = 8) : pool_(workers), main_thread_(std::this_thread::get_id()) {}

    FakeWindow& add_window(std::string label) {
        windows_.push_back(std::make_unique<FakeWindow>(*this, std::move(label)));
        return *windows_.back();
    }
    FakeTray* tray(std::string_view id) { return static_cast<FakeTray*>(tray_by_id(id)); }

    Window* get_window(std::string_view label) override;
    TrayIcon* tray_by_id(std::string_view id) override;
    Outcome<void> build_tray_icon(TrayIconOptions options) override;
    Outcome<void> emit(std::string_view event, std::string_view payload_json) override;
    bool run_on_main_thread(std::function<void()> closure) override;
    void spawn_task(std::function<void()> task) override { pool_.post(std::move(task)); }
    void adopt_thread(SpawnedThread thread, std::function<void()> stop) override {
        threads_.adopt(std::move(thread), std::move(stop));
    }
    bool request_exit(int code) override;
    void cleanup_before_exit() override { cleaned_up = true; }
    [[noreturn]] void exit_now(int code) override;
    Outcome<std::filesystem::path> resource_dir() override { return resource_folder; }
    StateRegistry& state() override { return state_; }

    // Runs the closures posted so far on the calling thread; returns how many ran.
    std::size_t drain();
    std::size_t posted() const;

    // What the test sets up.
    Outcome<std::filesystem::path> resource_folder = shell_error("no resource folder");
    bool fail_tray_build = false;
    bool exit_posts = true;
    bool loop_ended = false;

    // What happened.
    std::vector<EmittedEvent> emitted;
    std::vector<int> exit_requests;
    bool cleaned_up = false;

private:
    StateRegistry state_;
    std::vector<std::unique_ptr<FakeWindow>> windows_;
    std::vector<std::unique_ptr<FakeTray>> trays_;
    mutable std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
    TaskPool pool_;
    std::thread::id main_thread_;
    // Last, so adopted threads end before anything they use goes.
    ThreadOwner threads_;
};

// The answer a call received, for tests: filled once from whichever thread answers.
class CallRecord {
public:
    // An Invocation whose Responder answers into this record.
    static Invocation make(std::shared_ptr<CallRecord> record, std::string command,
                           nlohmann::json args = nlohmann::json::object(), std::string window = "main");

    bool answered() const;
    // Waits up to `timeout` for the answer.
    bool wait(std::chrono::milliseconds timeout) const;
    bool resolved() const;
    std::string json() const;
    // The rejection's text when it is a JSON string, else empty.
    std::string rejection_text() const;
    std::thread::id answering_thread() const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable answered_cv_;
    bool answered_ = false;
    bool ok_ = false;
    std::string json_;
    std::thread::id thread_;
};

} // namespace tolmar::shell::testing
