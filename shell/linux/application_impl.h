// The GTK application as its windows, tray icons and web views see it. Internal to shell/linux.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "shell/app_core.h"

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

class App::Impl : public AppCore {
public:
    Impl(AppContext context, Builder& builder);
    ~Impl() override;

    // Initialises GTK and makes the application; fails when there is no display.
    static Outcome<std::unique_ptr<Impl>> create(AppContext context, Builder& builder,
                                                 std::unique_ptr<SingleInstanceGuard> guard);
    int run();

    // AppHandle
    Outcome<void> emit(std::string_view event, std::string_view payload_json) override;
    Outcome<std::filesystem::path> resource_dir() override;

    // Used by the windows and the web-view engine (shell/linux/web_engine.cpp).
    void serve(WebKitURISchemeRequest* request);
    void on_message(ShellWindow& window, JSCValue* value, WebKitScriptMessageReply* reply);
    WebKitWebContext* web_context() const { return web_context_.get(); }

private:
    Outcome<void> init();
    void end_loop(int code) override;
    // This backend's window and tray icon: every one of AppCore's windows_ and trays_ is one of these.
    std::unique_ptr<CoreWindow> new_window(const WindowConfig& config) override;
    std::unique_ptr<CoreTray> new_tray(TrayIconOptions options) override;
    void answer(std::uint64_t reply, bool ok, const std::string& json);
    static gboolean on_instance_socket(gint fd, GIOCondition condition, gpointer data);

    GMainLoop* loop_ = nullptr;
    GSource* post_source_ = nullptr;
    guint guard_source_ = 0;
    GObjectRef<WebKitWebContext> web_context_;
    // Script messages waiting for their answer, by the number their Responder carries. Only the main thread
    // touches them, so no WebKit object is ever released on a worker.
    std::map<std::uint64_t, std::unique_ptr<PendingReply>> replies_;
    std::uint64_t next_reply_ = 1;
};

} // namespace tolmar::shell
