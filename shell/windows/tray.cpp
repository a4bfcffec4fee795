/*
 * Puts one icon in the notification area, owned by a hidden popup window whose procedure hands the
 * icon's callback message and the taskbar's re-creation broadcast to the ShellTray stored in the
 * window's user data. create registers the class, makes the window, builds the icon and the popup
 * menu, then adds the icon. hide, set_icon, the broadcast and the destructor keep added_ (in the
 * area now) and wanted_ (to be there) in step. Pointer events become TrayIconEvent reports, and a
 * chosen menu entry becomes a MenuEvent with that item's id; exceptions from either callback are
 * caught and dropped.
 */
#include "shell/windows/tray.h"

#include <shellapi.h>
#include <windowsx.h>

#include <iterator>
#include <utility>

#include "shell/windows/image.h"
#include "shell/windows/text.h"
#include "shell/windows/window.h"

namespace tolmar::shell {

namespace {

// The uID that, together with the window, names this icon in every shell call; on_message matches
// it against HIWORD(lparam).
constexpr UINT icon_number = 1;

// Only the fields that identify the icon are set; each caller adds its own uFlags and payload.
NOTIFYICONDATAW icon_data(HWND window) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof(data);
    data.hWnd = window;
    data.uID = icon_number;
    return data;
}

} // namespace

// hide runs first, while window_ still names the icon's owner; DestroyWindow then sends
// WM_DESTROY, whose hide finds added_ already false.
ShellTray::~ShellTray() {
    hide();
    if (window_ != nullptr) {
        DestroyWindow(window_);
    }
    if (menu_ != nullptr) {
        DestroyMenu(menu_);
    }
    if (icon_ != nullptr) {
        DestroyIcon(icon_);
    }
}

Outcome<void> ShellTray::create() {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW klass{};
    klass.cbSize = sizeof(klass);
    klass.lpfnWndProc = window_proc;
    klass.hInstance = instance;
    klass.lpszClassName = class_name;
    // An existing class is accepted, so a second tray reuses the class the first one registered.
    if (RegisterClassExW(&klass) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        return shell_error("cannot create the tray icon " + options_.id + ": " + windows_error_text(GetLastError()));
    }
    std::wstring title = to_wide(options_.id);
    // `this` is the creation parameter that window_proc stores at WM_NCCREATE.
    window_ = CreateWindowExW(WS_EX_TOOLWINDOW, class_name, title.c_str(), WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                              instance, this);
    if (window_ == nullptr) {
        return shell_error("cannot create the tray icon " + options_.id + ": " + windows_error_text(GetLastError()));
    }
    // Let the taskbar's broadcast through should the program run at a higher integrity than the taskbar.
    ChangeWindowMessageFilterEx(window_, app_.taskbar_created_message(), MSGFLT_ALLOW, nullptr);
    // An image that cannot be made into an icon leaves the tray icon without one until set_icon gives it one.
    if (options_.icon) {
        // A null result leaves icon_ null, and add then leaves NIF_ICON out of its flags.
        icon_ = icon_from_rgba(options_.icon->image.rgba, options_.icon->image.width, options_.icon->image.height);
    }
    if (options_.menu) {
        menu_ = CreatePopupMenu();
        if (menu_ == nullptr) {
            return shell_error("cannot create the menu of " + options_.id);
        }
        // Commands start at 1 because TrackPopupMenuEx returns 0 when nothing is chosen; item i
        // gets i + 1, so the third item returns 3 and open_menu reads items[2].
        UINT command = 1;
        for (const auto& item : options_.menu->items) {
            std::wstring text = to_wide(item.text);
            AppendMenuW(menu_, MF_STRING | (item.enabled ? MF_ENABLED : MF_GRAYED), command++, text.c_str());
        }
    }
    if (!add()) {
        return shell_error("cannot add the tray icon " + options_.id);
    }
    // Set only after a successful add, so the taskbar's broadcast puts back only an icon that was
    // shown.
    wanted_ = true;
    return {};
}

bool ShellTray::add() {
    auto data = icon_data(window_);
    data.uFlags = NIF_MESSAGE | NIF_TIP | NIF_SHOWTIP | (icon_ != nullptr ? NIF_ICON : 0);
    data.uCallbackMessage = callback_message;
    data.hIcon = icon_;
    std::wstring tip = to_wide(options_.tooltip);
    // Copies at most the buffer's length minus one and always ends with a terminator, so a longer
    // tooltip is cut short.
    lstrcpynW(data.szTip, tip.c_str(), static_cast<int>(std::size(data.szTip)));
    if (!Shell_NotifyIconW(NIM_ADD, &data)) {
        return false;
    }
    // NIM_SETVERSION is sent only after NIM_ADD has succeeded, since it refers to an icon that
    // already exists.
    data.uVersion = NOTIFYICON_VERSION_4;
    Shell_NotifyIconW(NIM_SETVERSION, &data);
    added_ = true;
    return true;
}

Outcome<void> ShellTray::set_icon(const TrayIconImage& image) {
    HICON icon = icon_from_rgba(image.image.rgba, image.image.width, image.image.height);
    if (icon == nullptr) {
        return shell_error("image cannot be used as a tray icon");
    }
    auto data = icon_data(window_);
    data.uFlags = NIF_ICON;
    data.hIcon = icon;
    // A hidden icon only swaps the stored handle, and the next add shows it; if NIM_MODIFY fails,
    // the new handle is freed and the old one stays.
    if (added_ && !Shell_NotifyIconW(NIM_MODIFY, &data)) {
        DestroyIcon(icon);
        return shell_error("cannot change the tray icon " + options_.id);
    }
    if (icon_ != nullptr) {
        DestroyIcon(icon_);
    }
    icon_ = icon;
    return {};
}

void ShellTray::hide() {
    wanted_ = false;
    if (added_ && window_ != nullptr) {
        auto data = icon_data(window_);
        Shell_NotifyIconW(NIM_DELETE, &data);
    }
    added_ = false;
}

bool ShellTray::pointer_presses() const {
    // The high bit of GetAsyncKeyState means the button is down now; the shell is asked for the
    // icon's rectangle only then.
    if (!added_ || (GetAsyncKeyState(VK_LBUTTON) & 0x8000) == 0) {
        return false;
    }
    NOTIFYICONIDENTIFIER identifier{};
    identifier.cbSize = sizeof(identifier);
    identifier.hWnd = window_;
    identifier.uID = icon_number;
    RECT area{};
    POINT pointer{};
    return SUCCEEDED(Shell_NotifyIconGetRect(&identifier, &area)) && GetCursorPos(&pointer) && PtInRect(&area, pointer);
}

void ShellTray::report(const TrayIconEvent& event) {
    if (options_.on_tray_icon_event) {
        try {
            options_.on_tray_icon_event(app_, event);
        } catch (...) {
        }
    }
}

void ShellTray::open_menu(int x, int y) {
    if (menu_ == nullptr) {
        return;
    }
    // The menu closes when the user clicks elsewhere only if its owner is the foreground window while it is open,
    // and the message after it lets the menu's loop see that it has ended.
    SetForegroundWindow(window_);
    // A nonzero SM_MENUDROPALIGNMENT means menus open right-aligned to the point.
    UINT flags = TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON |
                 (GetSystemMetrics(SM_MENUDROPALIGNMENT) != 0 ? TPM_RIGHTALIGN : TPM_LEFTALIGN);
    // TPM_RETURNCMD returns the chosen command instead of posting WM_COMMAND, and TPM_NONOTIFY
    // keeps the menu's notifications away from the window.
    auto command = static_cast<UINT>(TrackPopupMenuEx(menu_, flags, x, y, window_, nullptr));
    PostMessageW(window_, WM_NULL, 0, 0);
    // Rejects 0 (nothing chosen) and any command beyond the item list before the index command - 1
    // is used.
    if (command == 0 || !options_.menu || command > options_.menu->items.size()) {
        return;
    }
    if (options_.on_menu_event) {
        try {
            options_.on_menu_event(app_, MenuEvent{options_.menu->items[command - 1].id});
        } catch (...) {
        }
    }
}

// With NOTIFYICON_VERSION_4 the event is in the low word of lParam and the pointer's position, in screen
// coordinates, in wParam.
void ShellTray::on_icon_event(UINT event, int x, int y) {
    switch (event) {
    case WM_LBUTTONDOWN:
        left_pressed_ = true;
        report({TrayEventKind::Click, MouseButton::Left, ButtonState::Down});
        if (options_.menu_on_left_click) {
            open_menu(x, y);
        }
        break;
    case WM_LBUTTONUP:
        // Only a release of a press on the icon is a click: the release that ends a double click is not.
        if (std::exchange(left_pressed_, false)) {
            app_.tray_clicked();
            report({TrayEventKind::Click, MouseButton::Left, ButtonState::Up});
        }
        break;
    case WM_LBUTTONDBLCLK:
        // Clears the press, so the WM_LBUTTONUP that follows the double click reports no click.
        left_pressed_ = false;
        report({TrayEventKind::DoubleClick, MouseButton::Left, ButtonState::Down});
        break;
    case WM_RBUTTONDOWN:
        right_pressed_ = true;
        report({TrayEventKind::Click, MouseButton::Right, ButtonState::Down});
        break;
    case WM_RBUTTONUP:
        if (std::exchange(right_pressed_, false)) {
            report({TrayEventKind::Click, MouseButton::Right, ButtonState::Up});
        }
        break;
    case WM_CONTEXTMENU:
        // The right button released, or the menu key, on the icon.
        open_menu(x, y);
        break;
    case WM_MOUSEMOVE:
        report({TrayEventKind::Move, MouseButton::Left, ButtonState::Up});
        break;
    default:
        break;
    }
}

LRESULT CALLBACK ShellTray::window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    // Messages sent before WM_NCCREATE find no pointer and go to DefWindowProcW.
    auto* self = reinterpret_cast<ShellTray*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self == nullptr) {
        return DefWindowProcW(window, message, wparam, lparam);
    }
    return self->on_message(window, message, wparam, lparam);
}

LRESULT ShellTray::on_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == callback_message) {
        // Under version 4 the high word holds the icon's id, so callbacks for any other id are
        // ignored.
        if (HIWORD(lparam) == icon_number) {
            on_icon_event(LOWORD(lparam), GET_X_LPARAM(wparam), GET_Y_LPARAM(wparam));
        }
        return 0;
    }
    // WM_NULL, which open_menu posts, is 0; requiring a nonzero message keeps a zero broadcast id
    // from matching it.
    if (message != 0 && message == app_.taskbar_created_message()) {
        // The taskbar was re-created (Explorer restarted): its icons are gone and this one goes back.
        if (wanted_) {
            // The old icon is already gone, so added_ is cleared first and set again only if add
            // succeeds.
            added_ = false;
            add();
        }
        return 0;
    }
    if (message == WM_DESTROY) {
        // Clearing the user data sends later messages to DefWindowProcW, and a null window_ keeps
        // the destructor from destroying the window again.
        hide();
        window_ = nullptr;
        SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

} // namespace tolmar::shell
