#include "shell/app_core.h"

#include <cstdio>
#include <exception>

namespace tolmar::shell {

AppCore::AppCore(AppContext context, Builder& builder)
    : context_(std::move(context)), state_(builder.state_),
      router_(context_, std::move(builder.invoke_), !builder.test_scripts_.empty()),
      window_event_(std::move(builder.window_event_)), second_instance_(std::move(builder.second_instance_)),
      setup_(std::move(builder.setup_)), test_scripts_(std::move(builder.test_scripts_)), pool_(builder.workers_),
      main_thread_(std::this_thread::get_id()) {}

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

void AppCore::engine_created() {
    if (engines_pending_ > 0) {
        --engines_pending_;
    }
    run_setup_when_ready();
}

void AppCore::run_setup_when_ready() {
    if (setup_ran_ || !windows_made_ || engines_pending_ > 0 || ending()) {
        return;
    }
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
