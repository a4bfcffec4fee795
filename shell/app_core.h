// What both backends' applications hold and do alike: the handlers the Builder collected, the worker pool, the
// queue of posts to the event-loop thread, the program's threads, the single-instance guard, and the order in
// which the windows' creation leads to the setup hook. Internal to the shell; each backend's App::Impl derives
// from it and adds its event loop, windows and tray icons.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "shell/application.h"
#include "shell/bridge.h"
#include "shell/post_queue.h"
#include "shell/single_instance.h"
#include "shell/task_pool.h"
#include "shell/thread.h"

namespace tolmar::shell {

class AppCore : public AppHandle {
public:
    // AppHandle: what no event loop or window system decides.
    bool run_on_main_thread(std::function<void()> closure) override;
    void spawn_task(std::function<void()> task) override { pool_.post(std::move(task)); }
    void adopt_thread(SpawnedThread thread, std::function<void()> stop) override {
        threads_.adopt(std::move(thread), std::move(stop));
    }
    bool request_exit(int code) override;
    StateRegistry& state() override { return *state_; }

    // Used by the backend's windows, tray icons and web views, on the event-loop thread.
    const AppContext& context() const { return context_; }
    const std::vector<std::string>& test_scripts() const { return test_scripts_; }
    // True once the event loop has ended or is ending.
    bool ending() const { return posted_.closed(); }
    // Writes `text` to standard error and ends the loop with code 1.
    void fatal(const std::string& text);
    // A new document replaces the page: its subscriptions end.
    void forget_listeners(const std::string& label) { router_.forget(label); }
    void on_window_event(Window& window, WindowEvent& event);
    // A window's web view exists. The engine may report it later than the window's creation, on a callback.
    void engine_created();

protected:
    AppCore(AppContext context, Builder& builder);

    // Event-loop thread: the loop ends with `code` once the current dispatch returns; every later post fails.
    virtual void end_loop(int code) = 0;
    // Creates every window the context asks for at start, in order; the first that fails is fatal. The setup
    // hook runs once all of them and their web views exist.
    template <typename MakeWindow> void create_windows(MakeWindow make_window, auto& windows) {
        for (const auto& config : context_.windows) {
            if (config.create) {
                ++engines_pending_;
            }
        }
        for (const auto& config : context_.windows) {
            if (!config.create) {
                continue;
            }
            auto window = make_window(config);
            auto created = window->create(config);
            windows.push_back(std::move(window));
            if (!created) {
                fatal(created.error());
                return;
            }
        }
        windows_made_ = true;
        run_setup_when_ready();
    }
    // Event-loop thread: another launch's handover reaches the program's handler.
    void hand_over(const Handover& handover);

    AppContext context_;
    std::shared_ptr<StateRegistry> state_;
    BridgeRouter router_;
    WindowEventHandler window_event_;
    SecondInstanceHandler second_instance_;
    SetupHook setup_;
    std::vector<std::string> test_scripts_;
    TaskPool pool_;
    std::thread::id main_thread_;
    int exit_code_ = 0;
    PostQueue posted_;
    std::unique_ptr<SingleInstanceGuard> guard_;
    ThreadOwner threads_;

private:
    // The setup hook may use every window's web view, so it runs once all of them exist, and only once: an
    // engine that is made again after a failure reports its creation again.
    void run_setup_when_ready();

    std::size_t engines_pending_ = 0;
    bool windows_made_ = false;
    bool setup_ran_ = false;
};

} // namespace tolmar::shell
