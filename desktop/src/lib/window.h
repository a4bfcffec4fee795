// The main window's behaviour and the quit flow. Everything here runs on the event-loop thread; every window
// operation may fail and each failure is ignored.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "commands/app_state.h"
#include "shell/app_handle.h"
#include "tunnel/tunnel_records.h"

namespace tolmar {

// Physical pixels between the window and the monitor's right and bottom edges.
inline constexpr std::int32_t PLACEMENT_RIGHT_MARGIN = 16;
inline constexpr std::int32_t PLACEMENT_BOTTOM_MARGIN = 64;
// The size placement assumes when the window's outer size cannot be read.
inline constexpr shell::PhysicalSize FALLBACK_WINDOW_SIZE{360, 600};

inline constexpr char quit_requested_event[] = "quit-requested";

// The bottom-right position for a window of `size` on `monitor` (a coordinate that comes out 0 or below is 0).
shell::PhysicalPosition bottom_right_position(const shell::Monitor& monitor, shell::PhysicalSize size);

// Moves the window to the bottom-right corner of its monitor; not at all when the monitor is unknown.
void place_main_window(shell::Window& window);
// Hides a visible window; otherwise places, shows and focuses it.
void toggle_main_window(shell::Window& window);
// Places, shows and focuses the window.
void reveal_main_window(shell::Window& window);
// A close request is prevented and becomes a quit request; losing the focus hides the window.
void handle_window_event(shell::Window& window, shell::WindowEvent& event);
// Another launch handed over: its arguments and folder are not used; the window is revealed.
void on_second_instance(shell::AppHandle& app, const std::vector<std::string>& args, const std::string& cwd);

// The quit request (window close, tray menu): with a kill-switch connection recorded and the window present,
// the window is revealed and the page asked to confirm (quit-requested); otherwise the program exits (code 0),
// leaving any tunnel up.
void request_quit(shell::AppHandle& app);
// request_quit's decision for a given tunnel status.
void request_quit_with_status(shell::AppHandle& app, const TunnelStatus& status);
// Takes the tunnel down (outcome ignored) and exits with code 0. Blocks the event loop while the take-down runs.
void confirm_quit(shell::AppHandle& app, AppState& state);
// Posts the exit request with code 0; only when that cannot be posted, cleans up and ends the process at once.
void exit_with_code_zero(shell::AppHandle& app);

} // namespace tolmar
