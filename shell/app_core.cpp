/*
 * Implements the parts of the application that no backend changes: looking up windows and tray
 * icons, routing closures onto the event-loop thread through posted_, passing window events and
 * handovers to the program's handlers, and starting the windows. create_windows counts the web
 * views it expects in engines_pending_, and each engine_created lowers that count.
 * run_setup_when_ready runs the setup hook once, after the windows exist and the count reaches
 * zero. Exceptions from handlers are swallowed; a failing setup hook ends the loop through fatal.
 */
#include "shell/app_core.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace tolmar::shell {

// The constructing thread becomes the event-loop thread for run_on_main_thread. router_ is given
// context_ after the move, which works because context_ is declared before router_.
AppCore::AppCore(AppContext context, Builder& builder)
    : context_(std::move(context)), state_(builder.state_),
      router_(context_, std::move(builder.invoke_), !builder.test_scripts_.empty()),
      window_event_(std::move(builder.window_event_)), second_instance_(std::move(builder.second_instance_)),
      setup_(std::move(builder.setup_)), test_scripts_(std::move(builder.test_scripts_)), pool_(builder.workers_),
      main_thread_(std::this_thread::get_id()) {}

// A destroyed window that keeps its label is skipped, so a newer window with that label can be
// found.
Window* AppCore::get_window(std::string_view label) {
    for (auto& window : windows_) {
        if (window->label() == label && window->alive()) {
            return window.get();
        }
    }
    return nullptr;
}

TrayIcon* AppCore::tray_by_id(std::string_view id) {
    for (auto& tray : trays_) {
        if (tray->id() == id) {
            return tray.get();
        }
    }
    return nullptr;
}

// A duplicate id is refused, and a tray icon whose creation fails is dropped instead of being
// registered.
Outcome<void> AppCore::build_tray_icon(TrayIconOptions options) {
    if (tray_by_id(options.id) != nullptr) {
        return shell_error("a tray icon with the id " + options.id + " exists");
    }
    auto tray = new_tray(std::move(options));
    if (auto created = tray->create(); !created) {
        return created;
    }
    trays_.push_back(std::move(tray));
    return {};
}

void AppCore::cleanup_before_exit() {
    for (auto& tray : trays_) {
        tray->hide();
    }
}

// _Exit runs no destructors or atexit handlers, so the tray icons are hidden and all C streams are
// flushed first.
void AppCore::exit_now(int code) {
    cleanup_before_exit();
    std::fflush(nullptr);
    std::_Exit(code);
}

// Inline on the loop thread, but it refuses once the queue is closed, just as post does.
bool AppCore::run_on_main_thread(std::function<void()> closure) {
    if (std::this_thread::get_id() == main_thread_) {
        if (posted_.closed()) {
            return false;
        }
        closure();
        return true;
    }
    return posted_.post(std::move(closure));
}

bool AppCore::request_exit(int code) {
    // Posted even on the loop thread, so the loop ends only after the current dispatch returns.
    return posted_.post([this, code] { end_loop(code); });
}

void AppCore::fatal(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    end_loop(1);
}

void AppCore::on_window_event(Window& window, WindowEvent& event) {
    if (event.kind() == WindowEventKind::Destroyed) {
        forget_listeners(window.label());
    }
    if (window_event_) {
        try {
            window_event_(window, event);
        } catch (...) {
        }
    }
}

void AppCore::hand_over(const Handover& handover) {
    if (!second_instance_) {
        return;
    }
    try {
        second_instance_(*this, handover.args, handover.cwd);
    } catch (...) {
    }
}

void AppCore::create_windows() {
    // Every expected engine is counted before any window is created, so an engine that reports
    // during create finds itself already counted.
    for (const auto& config : context_.windows) {
        if (config.create) {
            ++engines_pending_;
        }
    }
    for (const auto& config : context_.windows) {
        if (!config.create) {
            continue;
        }
        auto window = new_window(config);
        auto created = window->create(config);
        // Kept even on failure, as CoreWindow::create promises; windows_made_ then stays false, so
        // setup never runs.
        windows_.push_back(std::move(window));
        if (!created) {
            fatal(created.error());
            return;
        }
    }
    windows_made_ = true;
    run_setup_when_ready();
}

void AppCore::engine_created() {
    // An engine that is made again reports again; the guard keeps the count from wrapping below
    // zero.
    if (engines_pending_ > 0) {
        --engines_pending_;
    }
    run_setup_when_ready();
}

void AppCore::run_setup_when_ready() {
    if (setup_ran_ || !windows_made_ || engines_pending_ > 0 || ending()) {
        return;
    }
    // Set before the hook runs and even without a hook, so an engine_created call during the hook
    // cannot start it twice.
    setup_ran_ = true;
    if (!setup_) {
        return;
    }
    Outcome<void> done;
    try {
        done = setup_(*this);
    } catch (const std::exception& error) {
        done = shell_error(error.what());
    } catch (...) {
        done = shell_error("the setup hook failed");
    }
    if (!done) {
        fatal("setup failed: " + done.error());
    }
}

} // namespace tolmar::shell
