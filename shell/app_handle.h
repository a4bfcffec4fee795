// The shell as the program's handlers see it: windows, the tray icon, events to the page, the event loop and
// managed state. Handlers receive an AppHandle& and use it on the event-loop thread unless a member says
// otherwise. The real shell (shell/application.h) and the fake for tests (shell/testing/fake_app.h) implement it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/outcome.h"
#include "shell/state.h"
#include "shell/thread.h"

namespace tolmar::shell {

class AppHandle;

struct PhysicalPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
    friend bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};

struct PhysicalSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};

// A monitor's whole rectangle in physical pixels (not its work area).
struct Monitor {
    PhysicalPosition position;
    PhysicalSize size;
    double scale_factor = 1.0;
};

// A window of the program. Every operation may fail; the failure text is the shell's.
class Window {
public:
    virtual ~Window() = default;
    virtual const std::string& label() const = 0;
    virtual AppHandle& app() = 0;
    virtual Outcome<void> show() = 0;
    virtual Outcome<void> hide() = 0;
    virtual Outcome<void> set_focus() = 0;
    virtual Outcome<bool> is_visible() = 0;
    virtual Outcome<PhysicalSize> outer_size() = 0;
    // The monitor the window is on, or none.
    virtual Outcome<std::optional<Monitor>> current_monitor() = 0;
    virtual Outcome<void> set_position(PhysicalPosition position) = 0;
};

enum class WindowEventKind { CloseRequested, Focused, FocusLost, Moved, Resized, ScaleFactorChanged, Destroyed };

class WindowEvent {
public:
    explicit WindowEvent(WindowEventKind kind) : kind_(kind) {}
    WindowEventKind kind() const { return kind_; }
    // Only meaningful for CloseRequested: the window stays open.
    void prevent_close() { close_prevented_ = true; }
    bool close_prevented() const { return close_prevented_; }

private:
    WindowEventKind kind_;
    bool close_prevented_ = false;
};

// A decoded picture: RGBA, 8 bits a channel, rows from the top.
struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;

    // Decodes PNG bytes; fails with the decoder's text.
    [[nodiscard]] static Outcome<Image> from_png(std::span<const std::uint8_t> png);
};

// An image in the form the tray draws.
struct TrayIconImage {
    Image image;
    // Fails for an empty image or one whose pixel data does not match its size.
    [[nodiscard]] static Outcome<TrayIconImage> from_image(Image image);
};

struct MenuItem {
    std::string id;
    std::string text;
    bool enabled = true;
    std::optional<std::string> accelerator;

    // Fails for an empty id.
    [[nodiscard]] static Outcome<MenuItem> create(std::string id, std::string text, bool enabled,
                                                  std::optional<std::string> accelerator);
};

struct Menu {
    std::vector<MenuItem> items;
    // Fails for a menu without items or with two items of one id.
    [[nodiscard]] static Outcome<Menu> with_items(std::vector<MenuItem> items);
};

struct MenuEvent {
    std::string id;
};

enum class TrayEventKind { Click, DoubleClick, Enter, Move, Leave };
enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };

struct TrayIconEvent {
    TrayEventKind kind = TrayEventKind::Click;
    MouseButton button = MouseButton::Left;
    ButtonState state = ButtonState::Up;
};

using MenuEventHandler = std::function<void(AppHandle&, const MenuEvent&)>;
using TrayIconEventHandler = std::function<void(AppHandle&, const TrayIconEvent&)>;

// Everything a tray icon is built from. The shell opens the menu on a right click, and on a left click only
// when `menu_on_left_click` is set.
struct TrayIconOptions {
    std::string id;
    std::optional<TrayIconImage> icon;
    std::string tooltip;
    std::optional<Menu> menu;
    bool menu_on_left_click = true;
    MenuEventHandler on_menu_event;
    TrayIconEventHandler on_tray_icon_event;
};

class TrayIconBuilder {
public:
    explicit TrayIconBuilder(std::string id) { options_.id = std::move(id); }
    TrayIconBuilder& icon(TrayIconImage image) { return options_.icon = std::move(image), *this; }
    TrayIconBuilder& tooltip(std::string text) { return options_.tooltip = std::move(text), *this; }
    TrayIconBuilder& menu(Menu menu) { return options_.menu = std::move(menu), *this; }
    TrayIconBuilder& menu_on_left_click(bool on) { return options_.menu_on_left_click = on, *this; }
    TrayIconBuilder& on_menu_event(MenuEventHandler handler) {
        return options_.on_menu_event = std::move(handler), *this;
    }
    TrayIconBuilder& on_tray_icon_event(TrayIconEventHandler handler) {
        return options_.on_tray_icon_event = std::move(handler), *this;
    }
    // Builds the icon; the shell keeps it registered under its id for the life of the application.
    [[nodiscard]] Outcome<void> build(AppHandle& app);

private:
    TrayIconOptions options_;
};

class TrayIcon {
public:
    virtual ~TrayIcon() = default;
    virtual const std::string& id() const = 0;
    virtual Outcome<void> set_icon(const TrayIconImage& image) = 0;
};

class AppHandle {
public:
    virtual ~AppHandle() = default;

    // The window with this label, or null.
    virtual Window* get_window(std::string_view label) = 0;
    // The tray icon with this id, or null.
    virtual TrayIcon* tray_by_id(std::string_view id) = 0;
    virtual Outcome<void> build_tray_icon(TrayIconOptions options) = 0;
    // Sends the event with a JSON payload (compact JSON text) to every listener of the pages.
    virtual Outcome<void> emit(std::string_view event, std::string_view payload_json) = 0;

    // Any thread: runs `closure` on the event-loop thread, at once when called there. False when the event loop
    // has ended and the closure was dropped.
    virtual bool run_on_main_thread(std::function<void()> closure) = 0;
    // Any thread: runs `task` on the shell's worker pool; never waits for it.
    virtual void spawn_task(std::function<void()> task) = 0;
    // Any thread: the application takes over a thread of the program's own. Before the application goes it
    // calls `stop`, which must make the thread's body return soon, and joins the thread, so the thread never
    // outlives the application it uses.
    virtual void adopt_thread(SpawnedThread thread, std::function<void()> stop) = 0;

    // Posts the exit request: the event loop ends when it reaches it and the process exits with `code`. False
    // when the event loop has already ended.
    virtual bool request_exit(int code) = 0;
    // The shell's clean-up before the process ends (the tray icon is removed).
    virtual void cleanup_before_exit() = 0;
    // Ends the process at once with `code`, without unwinding.
    [[noreturn]] virtual void exit_now(int code) = 0;

    // The folder the program's resources lie in; fails when it cannot be resolved.
    virtual Outcome<std::filesystem::path> resource_dir() = 0;

    // Any thread.
    virtual StateRegistry& state() = 0;
};

} // namespace tolmar::shell
