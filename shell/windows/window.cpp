/*
 * Creates one Win32 top-level window from a WindowConfig, sizes it for the DPI of its monitor and
 * puts a web engine in it, then turns window messages into WindowEvents for App::Impl and answers
 * the engine's host callbacks by passing them to the app. window_proc ties the object to its HWND
 * at WM_NCCREATE through GWLP_USERDATA, and WM_DESTROY unties it and clears window_, after which
 * every public method fails with "the window is gone". A focus loss that a tray click may follow
 * is held on a one-second timer, and the timer, a new activation or hide() settles it.
 */
#include "shell/windows/window.h"

#include "shell/windows/image.h"
#include "shell/windows/text.h"

namespace tolmar::shell {

namespace {

// The timer's identifier within this window; SetTimer, KillTimer and the WM_TIMER check must all
// use this same value.
constexpr UINT_PTR focus_hold_timer = 1;
// How long a focus loss waits for the tray click that caused it.
constexpr UINT focus_hold_ms = 1000;

// Scales a logical length by dpi/96 and rounds to the nearest pixel: 300 at 120 DPI gives 300 *
// 120 / 96 = 375.
int physical(double logical, UINT dpi) {
    return static_cast<int>(logical * dpi / USER_DEFAULT_SCREEN_DPI + 0.5);
}

} // namespace

// The engine is released first, while its parent window still exists. DestroyWindow then sends
// WM_DESTROY, which clears window_, unties the object and reports Destroyed. The icon is freed
// only after the window that used it is gone.
ShellWindow::~ShellWindow() {
    engine_.reset();
    if (window_ != nullptr) {
        HWND window = window_;
        DestroyWindow(window);
    }
    if (icon_ != nullptr) {
        DestroyIcon(icon_);
    }
}

// Every window shares one class, so a class that is already registered is reused rather than
// treated as a failure.
Outcome<void> ShellWindow::create(const WindowConfig& config) {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW klass{};
    klass.cbSize = sizeof(klass);
    // CS_DROPSHADOW: the system's shadow round a window without a frame.
    klass.style = config.shadow ? CS_DROPSHADOW : 0;
    klass.lpfnWndProc = window_proc;
    klass.hInstance = instance;
    klass.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512)); // IDC_ARROW
    klass.lpszClassName = class_name;
    if (RegisterClassExW(&klass) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        return shell_error("cannot create the window " + config.label + ": " + windows_error_text(GetLastError()));
    }
    // WS_CLIPCHILDREN keeps the frame from painting over the engine's child window.
    DWORD style = WS_CLIPCHILDREN;
    if (config.decorations) {
        style |= WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU;
        if (config.resizable) {
            style |= WS_THICKFRAME;
        }
        // The maximize box is only offered on a frame that can also be resized.
        if (config.resizable && config.maximizable) {
            style |= WS_MAXIMIZEBOX;
        }
        if (config.minimizable) {
            style |= WS_MINIMIZEBOX;
        }
    } else {
        // Without decorations the window is a bare popup, with no caption and no border.
        style |= WS_POPUP;
    }
    // A tool window has no taskbar button and no place in Alt+Tab.
    DWORD ex_style = config.skip_taskbar ? WS_EX_TOOLWINDOW : WS_EX_APPWINDOW;
    if (config.always_on_top) {
        ex_style |= WS_EX_TOPMOST;
    }
    // WS_EX_NOACTIVATE keeps a click from making the window active.
    if (!config.focusable) {
        ex_style |= WS_EX_NOACTIVATE;
    }
    std::wstring title = to_wide(config.title);
    // Made small and moved to its size once the DPI of its monitor is known.
    window_ = CreateWindowExW(ex_style, class_name, title.c_str(), style, 0, 0, 1, 1, nullptr, nullptr, instance, this);
    if (window_ == nullptr) {
        return shell_error("cannot create the window " + config.label + ": " + windows_error_text(GetLastError()));
    }
    // GetDpiForWindow gives 0 on failure; falling back to 96 makes the scale 1.
    UINT dpi = GetDpiForWindow(window_);
    if (dpi == 0) {
        dpi = USER_DEFAULT_SCREEN_DPI;
    }
    int width = physical(config.width, dpi);
    int height = physical(config.height, dpi);
    int x = 0;
    int y = 0;
    // The window is centred in the monitor's work area: a 600-pixel width in a work area from 0 to
    // 1920 gives x = (1920 - 600) / 2 = 660. If the monitor info cannot be read, the window stays
    // at 0,0.
    if (config.center) {
        MONITORINFO info{};
        info.cbSize = sizeof(info);
        if (GetMonitorInfoW(MonitorFromWindow(window_, MONITOR_DEFAULTTOPRIMARY), &info)) {
            x = info.rcWork.left + (info.rcWork.right - info.rcWork.left - width) / 2;
            y = info.rcWork.top + (info.rcWork.bottom - info.rcWork.top - height) / 2;
        }
    }
    // The WM_SIZE this sends finds no engine yet, so fit_engine is called again once the engine
    // exists.
    SetWindowPos(window_, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
    // The handle is kept in icon_ so the destructor can free it; the same icon serves as both the
    // big and the small icon.
    if (const auto& icon = app_.context().default_window_icon) {
        icon_ = icon_from_rgba(icon->rgba, icon->width, icon->height);
        if (icon_ != nullptr) {
            SendMessageW(window_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon_));
            SendMessageW(window_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon_));
        }
    }

    WebEngineOptions options;
    options.parent = window_;
    options.start_path = config.url;
    // All leading slashes are dropped: "/index.html" and "//index.html" both become "index.html".
    while (!options.start_path.empty() && options.start_path.front() == '/') {
        options.start_path.erase(0, 1);
    }
    // The bridge script runs first at each document start, followed by any test scripts in the
    // order the app gives them.
    options.document_start_scripts.push_back(bridge_script);
    for (const auto& script : app_.test_scripts()) {
        options.document_start_scripts.push_back(script);
    }
    options.javascript_enabled = config.javascript_enabled;
    options.identifier = app_.context().identifier;
    auto engine = create_web_engine(options, *this);
    // On an error the window already exists; it stays hidden until the destructor destroys it.
    if (!engine) {
        return shell_error("cannot create the web view of " + config.label + ": " + engine.error());
    }
    engine_ = std::move(*engine);
    // The engine is fitted to the client area before the first page loads.
    fit_engine();
    engine_->load_start_page();
    // A window created hidden keeps its engine invisible until show() or set_focus().
    if (config.visible) {
        ShowWindow(window_, SW_SHOW);
        engine_->set_visible(true);
    }
    return {};
}

Outcome<void> ShellWindow::show() {
    if (window_ == nullptr) {
        return shell_error("the window is gone");
    }
    // The window and the engine's visibility are always changed together.
    ShowWindow(window_, SW_SHOW);
    if (engine_) {
        engine_->set_visible(true);
    }
    return {};
}

Outcome<void> ShellWindow::hide() {
    if (window_ == nullptr) {
        return shell_error("the window is gone");
    }
    // Any held focus loss is dropped, so a hidden window gets no late FocusLost from the timer.
    release_focus_loss();
    ShowWindow(window_, SW_HIDE);
    if (engine_) {
        engine_->set_visible(false);
    }
    return {};
}

Outcome<void> ShellWindow::set_focus() {
    if (window_ == nullptr) {
        return shell_error("the window is gone");
    }
    // A hidden window cannot be activated, so it is shown first.
    if (!IsWindowVisible(window_)) {
        ShowWindow(window_, SW_SHOW);
        if (engine_) {
            engine_->set_visible(true);
        }
    }
    // Granted when this program has the foreground or was let take it (a second launch allows it).
    SetForegroundWindow(window_);
    SetActiveWindow(window_);
    if (engine_) {
        engine_->focus();
    }
    return {};
}

Outcome<bool> ShellWindow::is_visible() {
    if (window_ == nullptr) {
        return shell_error("the window is gone");
    }
    return IsWindowVisible(window_) != FALSE;
}

Outcome<PhysicalSize> ShellWindow::outer_size() {
    if (window_ == nullptr) {
        return shell_error("the window is gone");
    }
    RECT rect{};
    // An empty or inverted rectangle counts as unknown, so the unsigned sizes below are always
    // positive.
    if (!GetWindowRect(window_, &rect) || rect.right <= rect.left || rect.bottom <= rect.top) {
        return shell_error("window size is not known");
    }
    return PhysicalSize{static_cast<std::uint32_t>(rect.right - rect.left),
                        static_cast<std::uint32_t>(rect.bottom - rect.top)};
}

Outcome<std::optional<Monitor>> ShellWindow::current_monitor() {
    if (window_ == nullptr) {
        return shell_error("the window is gone");
    }
    // A window lying on no monitor yields an empty optional instead of falling back to the nearest
    // monitor.
    HMONITOR monitor = MonitorFromWindow(window_, MONITOR_DEFAULTTONULL);
    if (monitor == nullptr) {
        return std::optional<Monitor>();
    }
    MONITORINFO info{};
    info.cbSize = sizeof(info);
    if (!GetMonitorInfoW(monitor, &info)) {
        return std::optional<Monitor>();
    }
    // The scale is the window's DPI over 96: 144 DPI gives 1.5, and a DPI of 0 gives 1.0.
    UINT dpi = GetDpiForWindow(window_);
    // This is the whole monitor area, taskbar included, unlike the work area that create centres
    // in.
    const RECT& area = info.rcMonitor;
    return std::optional<Monitor>(Monitor{
        {area.left, area.top},
        {static_cast<std::uint32_t>(area.right - area.left), static_cast<std::uint32_t>(area.bottom - area.top)},
        dpi != 0 ? static_cast<double>(dpi) / USER_DEFAULT_SCREEN_DPI : 1.0});
}

Outcome<void> ShellWindow::set_position(PhysicalPosition position) {
    if (window_ == nullptr) {
        return shell_error("the window is gone");
    }
    // With SWP_NOSIZE the 0, 0 size arguments are ignored.
    if (!SetWindowPos(window_, nullptr, position.x, position.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE)) {
        return shell_error("cannot move the window: " + windows_error_text(GetLastError()));
    }
    return {};
}

// SetTimer with an identifier already in use replaces that timer, so a second hold restarts the
// one-second wait.
void ShellWindow::hold_focus_loss() {
    focus_loss_held_ = true;
    SetTimer(window_, focus_hold_timer, focus_hold_ms, nullptr);
}

// The timer is only killed if a hold is pending and the window still exists; the flag is cleared
// either way.
void ShellWindow::release_focus_loss() {
    if (focus_loss_held_ && window_ != nullptr) {
        KillTimer(window_, focus_hold_timer);
    }
    focus_loss_held_ = false;
}

void ShellWindow::report(WindowEventKind kind) {
    WindowEvent event(kind);
    app_.on_window_event(*this, event);
}

void ShellWindow::fit_engine() {
    RECT client{};
    if (engine_ && window_ != nullptr && GetClientRect(window_, &client)) {
        engine_->set_bounds(client);
    }
}

// Messages sent before WM_NCCREATE, and any that arrive after WM_DESTROY zeroes the user data,
// find no object and go to DefWindowProcW.
LRESULT CALLBACK ShellWindow::window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
        auto* self = static_cast<ShellWindow*>(create->lpCreateParams);
        self->window_ = window;
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    auto* self = reinterpret_cast<ShellWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self == nullptr) {
        return DefWindowProcW(window, message, wparam, lparam);
    }
    return self->on_message(message, wparam, lparam);
}

LRESULT ShellWindow::on_message(UINT message, WPARAM wparam, LPARAM lparam) {
    // The handle is copied because DestroyWindow, called from WM_CLOSE, re-enters through
    // WM_DESTROY and clears window_.
    HWND window = window_;
    switch (message) {
    case WM_CLOSE: {
        // Alt+F4 and the system's close both arrive here: a request the handlers may refuse.
        WindowEvent event(WindowEventKind::CloseRequested);
        app_.on_window_event(*this, event);
        // Returning 0 without calling DefWindowProcW means a refused close leaves the window in
        // place, since the default handling would destroy it.
        if (!event.close_prevented()) {
            DestroyWindow(window);
        }
        return 0;
    }
    case WM_ACTIVATE:
        // WA_ACTIVE and WA_CLICKACTIVE both count as gaining focus, and either one cancels a held
        // focus loss.
        if (LOWORD(wparam) != WA_INACTIVE) {
            release_focus_loss();
            report(WindowEventKind::Focused);
        }
        break;
    case WM_ACTIVATEAPP:
        // Sent only when activation goes to another program's thread: the program's own menus and popups
        // (which share this thread) never count as a loss of focus.
        if (wparam == FALSE && IsWindowVisible(window)) {
            if (app_.tray_click_may_follow()) {
                hold_focus_loss();
            } else {
                report(WindowEventKind::FocusLost);
            }
        }
        break;
    case WM_TIMER:
        if (wparam == focus_hold_timer) {
            // The flag is read before release_focus_loss clears it. The loss is reported only if
            // the window is still visible and no window of this program took the foreground in the
            // meantime.
            bool held = focus_loss_held_;
            release_focus_loss();
            if (held && IsWindowVisible(window) && !app_.owns_window(GetForegroundWindow())) {
                report(WindowEventKind::FocusLost);
            }
            // Only this timer's tick is consumed here; any other timer goes on to DefWindowProcW.
            return 0;
        }
        break;
    case WM_SETFOCUS:
        // Keyboard focus given to the frame is handed on to the web view.
        if (engine_) {
            engine_->focus();
        }
        return 0;
    case WM_MOVE:
        // Sent by WM_WINDOWPOSCHANGED's default handling whenever the window moved, resized or not.
        if (engine_) {
            engine_->parent_moved();
        }
        report(WindowEventKind::Moved);
        break;
    case WM_SIZE:
        // The engine is resized to the new client area before Resized is reported.
        fit_engine();
        report(WindowEventKind::Resized);
        break;
    case WM_DPICHANGED: {
        // The suggested rectangle keeps the logical size at the new scale.
        const auto* suggested = reinterpret_cast<const RECT*>(lparam);
        // Moving to the suggested rectangle sends WM_MOVE and WM_SIZE, so the engine is refitted
        // and Moved and Resized are reported before ScaleFactorChanged.
        SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                     suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
        report(WindowEventKind::ScaleFactorChanged);
        return 0;
    }
    case WM_DESTROY:
        // By the time Destroyed is reported, the timer is gone, the engine is released, alive() is
        // false and later messages no longer reach this object.
        KillTimer(window, focus_hold_timer);
        engine_.reset();
        window_ = nullptr;
        SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        report(WindowEventKind::Destroyed);
        return 0;
    default:
        break;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

void ShellWindow::on_engine_ready(Outcome<void> created) {
    // Any failure to finish creating the web view is fatal to the whole app.
    if (!created) {
        app_.fatal("cannot create the web view of " + label_ + ": " + created.error());
        return;
    }
    app_.engine_created();
}

std::optional<ServedAsset> ShellWindow::serve(std::string_view path) {
    // With no assets every path gets none; the WebView2 engine answers that with 404.
    const auto* assets = app_.context().assets;
    if (assets == nullptr) {
        return std::nullopt;
    }
    return serve_asset(*assets, path, app_.context().content_security_policy);
}

void ShellWindow::on_page_message(std::string_view text, bool local) {
    app_.on_page_message(*this, text, local);
}

void ShellWindow::on_new_document() {
    // A new document drops the listeners the app keeps under this window's label.
    app_.forget_listeners(label_);
}

void ShellWindow::on_page_process_ended() {
    // After the page's renderer ends, the start page is loaded again unless the app is already
    // ending.
    if (!app_.ending()) {
        load_start_page();
    }
}

void ShellWindow::on_engine_failed(std::string_view text) {
    app_.fatal(std::string(text));
}

} // namespace tolmar::shell
