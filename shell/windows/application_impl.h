// The Win32 application as its windows and tray icons see it. Internal to shell/windows.
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "shell/application.h"
#include "shell/bridge.h"
#include "shell/post_queue.h"
#include "shell/single_instance.h"
#include "shell/task_pool.h"

namespace tolmar::shell {

class ShellWindow;
class ShellTray;

// The messages of the application's message-only window.
inline constexpr UINT run_posted_message = WM_APP + 1;
inline constexpr UINT handover_message = WM_APP + 2;

class App::Impl : public AppHandle {
public:
    Impl(AppContext context, Builder& builder);
    ~Impl() override;

    Outcome<void> init(std::unique_ptr<SingleInstanceGuard> guard);
    int run();

    // AppHandle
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
    void cleanup_before_exit() override;
    [[noreturn]] void exit_now(int code) override;
    Outcome<std::filesystem::path> resource_dir() override;
    StateRegistry& state() override { return *state_; }

    // Used by the windows and tray icons, on the UI thread.
    const AppContext& context() const { return context_; }
    const std::vector<std::string>& test_scripts() const { return test_scripts_; }
    bool ending() const { return posted_.closed(); }
    void fatal(const std::string& text);
    void on_page_message(ShellWindow& window, std::string_view text, bool local);
    void on_window_event(ShellWindow& window, WindowEvent& event);
    void forget_listeners(const std::string& label) { router_.forget(label); }
    // A window's web view was created: once every window made at start has one, the setup hook runs.
    void engine_created();
    // Whether the left button is held down on one of the tray icons now.
    bool pointer_presses_tray() const;
    // A tray icon took a click: the windows' held focus losses are settled by it.
    void tray_clicked();
    // Whether `window` is one of this program's own (a window, a tray's or a menu's, or one inside them).
    bool owns_window(HWND window) const;
    // The message the taskbar broadcasts when it has been re-created.
    UINT taskbar_created_message() const { return taskbar_created_; }

private:
    static LRESULT CALLBACK message_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    void end_loop(int code);
    void run_setup_when_ready();

    AppContext context_;
    std::shared_ptr<StateRegistry> state_;
    BridgeRouter router_;
    WindowEventHandler window_event_;
    SecondInstanceHandler second_instance_;
    SetupHook setup_;
    std::vector<std::string> test_scripts_;
    TaskPool pool_;
    DWORD main_thread_;
    HWND message_window_ = nullptr;
    UINT taskbar_created_ = 0;
    int exit_code_ = 0;
    bool loop_quit_ = false;
    // The web views of the windows made at start not yet created (their creation may complete later, on a
    // callback of the engine), and whether those windows have all been made and the setup hook has run.
    std::size_t engines_pending_ = 0;
    bool windows_made_ = false;
    bool setup_ran_ = false;
    PostQueue posted_;
    std::unique_ptr<SingleInstanceGuard> guard_;
    std::vector<std::unique_ptr<ShellWindow>> windows_;
    std::vector<std::unique_ptr<ShellTray>> trays_;
    ThreadOwner threads_; // ended first thing in the destructor, after the posts are refused
};

} // namespace tolmar::shell
