// The Win32 application as its windows and tray icons see it. Internal to shell/windows.
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "shell/app_core.h"

namespace tolmar::shell {

class ShellWindow;
class ShellTray;

// The messages of the application's message-only window.
inline constexpr UINT run_posted_message = WM_APP + 1;
inline constexpr UINT handover_message = WM_APP + 2;

class App::Impl : public AppCore {
public:
    Impl(AppContext context, Builder& builder);
    ~Impl() override;

    static Outcome<std::unique_ptr<Impl>> create(AppContext context, Builder& builder,
                                                 std::unique_ptr<SingleInstanceGuard> guard);
    int run();

    // AppHandle
    Outcome<void> emit(std::string_view event, std::string_view payload_json) override;
    Outcome<std::filesystem::path> resource_dir() override;

    // Used by the windows and tray icons, on the UI thread.
    void on_page_message(ShellWindow& window, std::string_view text, bool local);
    // Whether a loss of activation now may be the press of a click on one of the tray icons: the left button is
    // held down on one, or the activation went to the notification area's own thread or to no window yet.
    bool tray_click_may_follow() const;
    // A tray icon took a click: the windows' held focus losses are settled by it.
    void tray_clicked();
    // Whether `window` is one of this program's own (a window, a tray's or a menu's, or one inside them).
    bool owns_window(HWND window) const;
    // The message the taskbar broadcasts when it has been re-created.
    UINT taskbar_created_message() const { return taskbar_created_; }

private:
    static LRESULT CALLBACK message_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    Outcome<void> init();
    void end_loop(int code) override;
    // This backend's window and tray icon: every one of AppCore's windows_ and trays_ is one of these.
    std::unique_ptr<CoreWindow> new_window(const WindowConfig& config) override;
    std::unique_ptr<CoreTray> new_tray(TrayIconOptions options) override;

    HWND message_window_ = nullptr;
    UINT taskbar_created_ = 0;
    bool loop_quit_ = false;
};

} // namespace tolmar::shell
