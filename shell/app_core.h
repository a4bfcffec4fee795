// What both backends' applications hold and do alike: the handlers the Builder collected, the worker pool, the
// queue of posts to the event-loop thread, the program's threads, the single-instance guard, and the order in
// which the windows' creation leads to the setup hook, and the windows and tray icons by label and id. Internal to
// the shell; each backend's App::Impl derives from it and adds its event loop and makes its windows and tray icons.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/application.h"
#include "shell/bridge.h"
#include "shell/post_queue.h"
#include "shell/single_instance.h"
#include "shell/task_pool.h"
#include "shell/thread.h"

namespace tolmar::shell {

// What the application does with a backend's window besides what the program's handlers do with it.
class CoreWindow : public Window {
public:
    // Builds the window and its web view and loads the start page; the window is kept even when this fails.
    virtual Outcome<void> create(const WindowConfig& config) = 0;
    // False once the window is gone: get_window no longer finds it.
    virtual bool alive() const = 0;
};

// What the application does with a backend's tray icon besides what the program's handlers do with it.
class CoreTray : public TrayIcon {
public:
    virtual Outcome<void> create() = 0;
    // Takes the icon out of the tray.
    virtual void hide() = 0;
};

class AppCore : public AppHandle {
public:
    // AppHandle: what no event loop or window system decides.
    Window* get_window(std::string_view label) override;
    TrayIcon* tray_by_id(std::string_view id) override;
    Outcome<void> build_tray_icon(TrayIconOptions options) override;
    void cleanup_before_exit() override;
    [[noreturn]] void exit_now(int code) override;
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
    // The backend's window and tray icon, not yet created.
    virtual std::unique_ptr<CoreWindow> new_window(const WindowConfig& config) = 0;
    virtual std::unique_ptr<CoreTray> new_tray(TrayIconOptions options) = 0;
    // Creates every window the context asks for at start, in order; the first that fails is fatal. The setup
    // hook runs once all of them and their web views exist.
    void create_windows();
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
    // Every window and tray icon the backend made, in the order made, each of the backend's own type. The
    // backend's destructor removes the tray icons and then the windows, before what they use goes.
    std::vector<std::unique_ptr<CoreWindow>> windows_;
    std::vector<std::unique_ptr<CoreTray>> trays_;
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
