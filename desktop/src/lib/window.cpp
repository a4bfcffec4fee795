/*
 * Places, shows, hides and toggles the main window, and sends every quit request through one
 * decision. When the tunnel is connected with the kill switch on and the window exists, the window
 * is revealed and the page is sent an event to confirm. Otherwise the program exits with code 0.
 * confirm_quit, the page's answer, takes the tunnel down and then exits.
 */
#include "lib/window.h"

#include <memory>

#include "lib/app_context.h"

namespace tolmar {

// For a monitor at (0, 0) sized 1920 by 1080 and a 360 by 600 window, x is 1920 minus 360 minus
// the right margin, and y is 1080 minus 600 minus the bottom margin. A result below 0 becomes 0.
shell::PhysicalPosition bottom_right_position(const shell::Monitor& monitor, shell::PhysicalSize size) {
    // 32-bit signed arithmetic, as the window system's coordinates are; sizes beyond that range are clamped.
    auto as_int = [](std::uint32_t value) {
        return static_cast<std::int64_t>(value > 0x7fffffffu ? 0x7fffffffu : value);
    };
    auto clamp = [](std::int64_t value) {
        if (value <= 0) {
            return std::int32_t{0};
        }
        return static_cast<std::int32_t>(value > 0x7fffffff ? 0x7fffffff : value);
    };
    std::int64_t x =
        std::int64_t{monitor.position.x} + as_int(monitor.size.width) - as_int(size.width) - PLACEMENT_RIGHT_MARGIN;
    std::int64_t y =
        std::int64_t{monitor.position.y} + as_int(monitor.size.height) - as_int(size.height) - PLACEMENT_BOTTOM_MARGIN;
    return {clamp(x), clamp(y)};
}

void place_main_window(shell::Window& window) {
    auto monitor = window.current_monitor();
    // Either the lookup failed or the window is on no monitor; in both cases the window is left
    // where it is.
    if (!monitor || !*monitor) {
        return;
    }
    auto size = window.outer_size();
    auto position = bottom_right_position(**monitor, size ? *size : FALLBACK_WINDOW_SIZE);
    (void)window.set_position(position);
}

void reveal_main_window(shell::Window& window) {
    place_main_window(window);
    (void)window.show();
    (void)window.set_focus();
}

void toggle_main_window(shell::Window& window) {
    auto visible = window.is_visible();
    if (visible && *visible) {
        (void)window.hide();
        return;
    }
    reveal_main_window(window);
}

void handle_window_event(shell::Window& window, shell::WindowEvent& event) {
    switch (event.kind()) {
    case shell::WindowEventKind::CloseRequested:
        // Closing the window becomes a quit request instead, so the kill-switch check applies here
        // too.
        event.prevent_close();
        request_quit(window.app());
        break;
    case shell::WindowEventKind::FocusLost:
        (void)window.hide();
        break;
    default:
        break;
    }
}

void on_second_instance(shell::AppHandle& app, const std::vector<std::string>&, const std::string&) {
    if (auto* window = app.get_window(main_window_label)) {
        reveal_main_window(*window);
    }
}

void request_quit(shell::AppHandle& app) {
    auto state = app.state().get<AppState>();
    request_quit_with_status(app, state ? state->tunnel.status() : TunnelStatus{});
}

void request_quit_with_status(shell::AppHandle& app, const TunnelStatus& status) {
    auto* window = app.get_window(main_window_label);
    if (status.connected && status.kill_switch && window != nullptr) {
        reveal_main_window(*window);
        (void)app.emit(quit_requested_event, "null");
        return;
    }
    exit_with_code_zero(app);
}

void confirm_quit(shell::AppHandle& app, AppState& state) {
    (void)state.tunnel.disconnect();
    exit_with_code_zero(app);
}

void exit_with_code_zero(shell::AppHandle& app) {
    // When request_exit reports true, nothing more is done here; otherwise cleanup runs at once
    // and the process exits with 0.
    if (app.request_exit(0)) {
        return;
    }
    app.cleanup_before_exit();
    app.exit_now(0);
}

} // namespace tolmar
