// The real shell: an event loop, one web view per window serving the embedded files, the script bridge to the
// page, a notification-area tray and the single-instance guard. GTK 3 with WebKitGTK on Linux (shell/linux),
// Win32 with WebView2 on Windows (shell/windows).
//
// Threads: the Builder, App::run and every handler run on the main thread (the event-loop thread); the
// AppHandle's run_on_main_thread, spawn_task, request_exit and state() may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/app_context.h"
#include "shell/app_handle.h"
#include "shell/invoke.h"
#include "shell/outcome.h"
#include "shell/state.h"

namespace tolmar::shell {

// Handles one program command from a page. Returns false when the name is not one of the program's; the shell
// then rejects the call with unknown_command_text(). When it returns true the handler has taken the call over.
using InvokeHandler = std::function<bool(AppHandle&, Invocation&)>;
using WindowEventHandler = std::function<void(Window&, WindowEvent&)>;
// Called in the running instance when another launch hands over: (app, that launch's arguments, its working folder).
using SecondInstanceHandler = std::function<void(AppHandle&, const std::vector<std::string>&, const std::string&)>;
// Called once on the event-loop thread after the windows exist; an error ends the program.
using SetupHook = std::function<Outcome<void>(AppHandle&)>;

class App;

class Builder {
public:
    static Builder default_builder() { return Builder(); }

    Builder& single_instance(SecondInstanceHandler handler) { return second_instance_ = std::move(handler), *this; }
    template <typename T> Builder& manage(std::shared_ptr<T> value) {
        state_->manage<T>(std::move(value));
        return *this;
    }
    Builder& invoke_handler(InvokeHandler handler) { return invoke_ = std::move(handler), *this; }
    Builder& on_window_event(WindowEventHandler handler) { return window_event_ = std::move(handler), *this; }
    Builder& setup(SetupHook hook) { return setup_ = std::move(hook), *this; }
    // A script injected into every page after the shell's own, at document start. For end-to-end tests only:
    // the program adds one only when a test asks for it through the environment. With one, the shell also
    // answers the command `test:report` {text}, which writes "test-report: <text>" to standard error.
    Builder& test_script(std::string source) { return test_scripts_.push_back(std::move(source)), *this; }
    // Worker threads of the task runtime (default 16).
    Builder& worker_threads(std::size_t count) { return workers_ = count, *this; }

    // Initialises the window system and the event loop. With a single-instance handler installed, a launch while
    // another instance of the same identifier runs for this user hands its working folder and arguments over and ends
    // the process with exit code 0 here. Fails when there is no display or the guard cannot listen.
    [[nodiscard]] Outcome<App> build(AppContext context, int argc = 0, char** argv = nullptr);

private:
    Builder() : state_(std::make_shared<StateRegistry>()) {}
    friend class App;
    friend class AppCore;

    SecondInstanceHandler second_instance_;
    std::shared_ptr<StateRegistry> state_;
    InvokeHandler invoke_;
    WindowEventHandler window_event_;
    SetupHook setup_;
    std::vector<std::string> test_scripts_;
    std::size_t workers_ = 16;
};

class App {
public:
    App(App&&) noexcept;
    App& operator=(App&&) noexcept;
    ~App();

    AppHandle& handle();
    // Creates the configured windows, calls the setup hook and runs the event loop until an exit request; returns
    // its code. A window that cannot be created, or a setup hook that fails, ends the loop with code 1 after
    // writing the failure to standard error.
    int run();

    class Impl;

private:
    explicit App(std::unique_ptr<Impl> impl);
    friend class Builder;
    std::unique_ptr<Impl> impl_;
};

} // namespace tolmar::shell
