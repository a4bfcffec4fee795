// The GTK application as its windows, tray icons and web views see it. Internal to shell/linux.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shell/application.h"
#include "shell/bridge.h"
#include "shell/post_queue.h"
#include "shell/single_instance.h"
#include "shell/task_pool.h"

namespace tolmar::shell {

template <typename T> struct GObjectRef {
    T* ptr = nullptr;
    GObjectRef() = default;
    explicit GObjectRef(T* owned) : ptr(owned) {}
    GObjectRef(GObjectRef&& other) noexcept : ptr(std::exchange(other.ptr, nullptr)) {}
    GObjectRef& operator=(GObjectRef&& other) noexcept {
        if (this != &other) {
            reset();
            ptr = std::exchange(other.ptr, nullptr);
        }
        return *this;
    }
    ~GObjectRef() { reset(); }
    void reset() {
        if (ptr != nullptr) {
            g_object_unref(ptr);
            ptr = nullptr;
        }
    }
    T* get() const { return ptr; }
};

// A pending answer to one script message; made, answered and released on the main thread.
struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCValue* message; // kept so that its context lives until the answer is made in it
    PendingReply(WebKitScriptMessageReply* reply, JSCValue* message)
        : reply(webkit_script_message_reply_ref(reply)), message(JSC_VALUE(g_object_ref(message))) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    ~PendingReply() {
        webkit_script_message_reply_unref(reply);
        g_object_unref(message);
    }
};

class ShellWindow;
class ShellTray;

class App::Impl : public AppHandle {
public:
    Impl(AppContext context, Builder& builder);
    ~Impl() override;

    Outcome<void> init(std::unique_ptr<SingleInstanceGuard> guard);
    int run();

    // AppHandle
    Window* get_window(std::string_view label) override;
    TrayIcon* tray_by_id(std::string_view id) override;
    Outcome<void> build_tray_icon(TrayIconOptions options) override;
    Outcome<void> emit(std::string_view event, std::string_view payload_json) override;
    bool run_on_main_thread(std::function<void()> closure) override;
    void spawn_task(std::function<void()> task) override { pool_.post(std::move(task)); }
    void adopt_thread(SpawnedThread thread, std::function<void()> stop) override {
        threads_.adopt(std::move(thread), std::move(stop));
    }
    bool request_exit(int code) override;
    void cleanup_before_exit() override;
    [[noreturn]] void exit_now(int code) override;
    Outcome<std::filesystem::path> resource_dir() override;
    StateRegistry& state() override { return *state_; }

    // Used by the windows and the web-view engine (shell/linux/web_engine.cpp).
    void serve(WebKitURISchemeRequest* request);
    void on_message(ShellWindow& window, JSCValue* value, WebKitScriptMessageReply* reply);
    void on_window_event(ShellWindow& window, WindowEvent& event);
    WebKitWebContext* web_context() const { return web_context_.get(); }
    const AppContext& context() const { return context_; }
    const std::vector<std::string>& test_scripts() const { return test_scripts_; }
    // True once the event loop has ended or is ending.
    bool ending() const { return posted_.closed(); }
    void fatal(const std::string& text);
    // A new document replaces the page: its subscriptions end.
    void forget_listeners(const std::string& label) { router_.forget(label); }

private:
    // Main thread: the loop ends with `code` once the current dispatch returns; every later post fails.
    void end_loop(int code);
    void answer(std::uint64_t reply, bool ok, const std::string& json);
    static gboolean on_instance_socket(gint fd, GIOCondition condition, gpointer data);

    AppContext context_;
    std::shared_ptr<StateRegistry> state_;
    BridgeRouter router_;
    WindowEventHandler window_event_;
    SecondInstanceHandler second_instance_;
    SetupHook setup_;
    std::vector<std::string> test_scripts_;
    TaskPool pool_;
    std::thread::id main_thread_;
    GMainLoop* loop_ = nullptr;
    int exit_code_ = 0;
    PostQueue posted_;
    GSource* post_source_ = nullptr;
    std::unique_ptr<SingleInstanceGuard> guard_;
    guint guard_source_ = 0;
    GObjectRef<WebKitWebContext> web_context_;
    std::vector<std::unique_ptr<ShellWindow>> windows_;
    std::vector<std::unique_ptr<ShellTray>> trays_;
    // Script messages waiting for their answer, by the number their Responder carries. Only the main thread
    // touches them, so no WebKit object is ever released on a worker.
    std::map<std::uint64_t, std::unique_ptr<PendingReply>> replies_;
    std::uint64_t next_reply_ = 1;
    ThreadOwner threads_; // ended first thing in the destructor
};

} // namespace tolmar::shell
