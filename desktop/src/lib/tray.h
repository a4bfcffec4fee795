// The tray icon `main`: its one-item menu, its click handling and the pulse of its image while the page
// reports a connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "commands/vpn_flag.h"
#include "shell/app_handle.h"
#include "shell/thread.h"

namespace tolmar {

inline constexpr auto TRAY_ANIMATION_PERIOD = std::chrono::milliseconds(800);
inline constexpr char tray_icon_id[] = "main";
inline constexpr char tray_tooltip[] = "TolmarVPN";
inline constexpr char quit_item_id[] = "quit";
inline constexpr char quit_item_text[] = "Quit TolmarVPN";

// The three embedded 44 x 44 PNG images.
std::span<const std::uint8_t> tray_icon_idle();
std::span<const std::uint8_t> tray_icon_active_a();
std::span<const std::uint8_t> tray_icon_active_b();

// Builds the menu and the tray icon (event-loop thread). Fails when the menu, the idle image or the icon cannot
// be made; an idle image that the tray cannot take leaves the icon without an image.
[[nodiscard]] shell::Outcome<void> build_tray(shell::AppHandle& app);

// The menu item `quit` asks to quit; other ids are ignored.
void handle_tray_menu_event(shell::AppHandle& app, const shell::MenuEvent& event);
// Only the left button released over the icon counts: it toggles the window `main`.
void handle_tray_icon_event(shell::AppHandle& app, const shell::TrayIconEvent& event);

enum class TrayFrame { Idle, ActiveA, ActiveB };
std::span<const std::uint8_t> tray_frame_image(TrayFrame frame);

// The animation's state: starts animating at phase 0.
class TrayAnimation {
public:
    // One reading of the flag, made after a period's sleep: the frame to show, or none (idle and still clear).
    std::optional<TrayFrame> step(bool flag);
    bool animating() const { return animating_; }
    int phase() const { return phase_; }

private:
    bool animating_ = true;
    int phase_ = 0;
};

// The animation loop: sleeps with `sleep` before every reading of the flag and posts each frame to the
// event-loop thread (a failed post is ignored). Returns when `sleep` returns false; the program's sleep never does.
void run_tray_animation(shell::AppHandle& app, const std::shared_ptr<VpnFlag>& flag,
                        const std::function<bool(std::chrono::milliseconds)>& sleep);
// The body of the animation thread: run_tray_animation with a real sleep, until `stop` is requested (the
// application that owns the thread requests it before it goes; the running program never does).
void tray_animation_thread(shell::AppHandle& app, std::shared_ptr<VpnFlag> flag,
                           const std::shared_ptr<shell::StopSignal>& stop);

// On the event-loop thread: decodes `png` and sets it as the image of the tray icon `main`; any failure leaves
// the icon as it was.
void set_tray_frame(shell::AppHandle& app, std::span<const std::uint8_t> png);

} // namespace tolmar
