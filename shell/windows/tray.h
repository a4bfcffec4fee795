// One notification-area icon with its menu. Internal to shell/windows; UI thread only.
#pragma once

#include <windows.h>

#include "shell/windows/application_impl.h"

namespace tolmar::shell {

class ShellTray : public CoreTray {
public:
    ShellTray(App::Impl& app, TrayIconOptions options) : app_(app), options_(std::move(options)) {}
    ~ShellTray() override;

    Outcome<void> create() override;
    const std::string& id() const override { return options_.id; }
    Outcome<void> set_icon(const TrayIconImage& image) override;
    // Takes the icon out of the notification area.
    void hide() override;
    // Whether the left button is down with the pointer on the icon.
    bool pointer_presses() const;
    HWND handle() const { return window_; }

    static constexpr wchar_t class_name[] = L"TolmarShellTray";
    // The icon's callback message.
    static constexpr UINT callback_message = WM_APP + 10;

private:
    static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    LRESULT on_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    bool add();
    void on_icon_event(UINT event, int x, int y);
    void report(const TrayIconEvent& event);
    void open_menu(int x, int y);

    App::Impl& app_;
    TrayIconOptions options_;
    // A hidden top-level window: it receives the icon's callbacks and the taskbar's broadcast, which a
    // message-only window would not, and owns the menu.
    HWND window_ = nullptr;
    HICON icon_ = nullptr;
    HMENU menu_ = nullptr;
    bool added_ = false;  // in the notification area now
    bool wanted_ = false; // to be there (again after the taskbar is re-created)
    bool left_pressed_ = false;
    bool right_pressed_ = false;
};

} // namespace tolmar::shell
