// The GTK 3 + WebKitGTK 4.1 shell.
#include "shell/application.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "shell/linux/bridge_script.h"
#include "shell/linux/context_menu.h"
#include "shell/post_queue.h"
#include "shell/recovery_limit.h"
#include "shell/single_instance.h"
#include "shell/task_pool.h"

// After every other header: Xlib's macros (None, Status, True, ...) would otherwise leak into them.
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <gdk/gdkx.h>

namespace tolmar::shell {

namespace {

constexpr char scheme[] = "tolmar";
constexpr char origin[] = "tolmar://localhost/";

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

GdkPixbuf* pixbuf_from_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) {
    if (width == 0 || height == 0 || rgba.size() != static_cast<std::size_t>(width) * height * 4) {
        return nullptr;
    }
    GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(width),
                                                  static_cast<int>(height), static_cast<int>(width) * 4);
    g_bytes_unref(bytes);
    return pixbuf;
}

// Runs a closure queued on the main thread before the loop runs.
gboolean run_posted(gpointer data) {
    auto* closure = static_cast<std::function<void()>*>(data);
    try {
        (*closure)();
    } catch (...) {
        // Handlers report nothing across the event loop.
    }
    return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data) {
    delete static_cast<std::function<void()>*>(data);
}

// The source on the default main context that runs what other threads post: a post sets its ready time, the
// dispatch clears it and runs the queue. Nothing but the thread iterating the context dispatches it, so a post
// never runs on the posting thread, whether the loop runs or not.
struct PostSource {
    GSource base;
    PostQueue* queue;
};

gboolean dispatch_posted(GSource* source, GSourceFunc, gpointer) {
    g_source_set_ready_time(source, -1);
    reinterpret_cast<PostSource*>(source)->queue->run_pending();
    return G_SOURCE_CONTINUE;
}

GSourceFuncs post_source_funcs = {nullptr, nullptr, dispatch_posted, nullptr, nullptr, nullptr};

// Runs a closure once the event loop is running.
void when_loop_runs(std::function<void()> closure) {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(closure)), delete_posted);
}

// Whether an X FocusOut (core or XInput 2, which share these values) hands the keyboard to another window or
// to nothing. Not so: grabs and ungrabs (a menu or a key grab takes the keyboard for a while; the focus stays),
// the pointer details (the keyboard followed the pointer while the focus was the root or PointerRoot, as when
// a window maps under the pointer, and the focus is then set for real), and focus moving inside the window.
bool focus_out_leaves(int mode, int detail) {
    bool focus_moved = mode == NotifyNormal || mode == NotifyWhileGrabbed;
    bool went_out = detail == NotifyAncestor || detail == NotifyVirtual || detail == NotifyNonlinear ||
                    detail == NotifyNonlinearVirtual;
    return focus_moved && went_out;
}

// Whether the X input focus is now on a window of this program (a window GDK created here, or one inside it).
// None and PointerRoot are no window of ours.
bool x_focus_is_ours(GdkDisplay* display) {
    Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
    ::Window focus = 0;
    int revert = 0;
    XGetInputFocus(xdisplay, &focus, &revert);
    if (focus == None || focus == PointerRoot) {
        return false;
    }
    bool ours = false;
    gdk_x11_display_error_trap_push(display);
    for (::Window current = focus; current != 0;) {
        GdkWindow* known = gdk_x11_window_lookup_for_display(display, current);
        if (known != nullptr) {
            GdkWindowType type = gdk_window_get_window_type(known);
            // Foreign windows are other programs' (a tray host's socket); the root is nobody's.
            if (type != GDK_WINDOW_FOREIGN && type != GDK_WINDOW_ROOT) {
                ours = true;
            }
            break;
        }
        ::Window root = 0;
        ::Window parent = 0;
        ::Window* children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(xdisplay, current, &root, &parent, &children, &count) == 0) {
            break;
        }
        if (children != nullptr) {
            XFree(children);
        }
        current = parent == root ? 0 : parent;
    }
    gdk_x11_display_error_trap_pop_ignored(display);
    return ours;
}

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

} // namespace

class ShellWindow;
class ShellTray;

class App::Impl : public AppHandle {
public:
    Impl(AppContext context, Builder& builder)
        : context_(std::move(context)), state_(builder.state_), invoke_(std::move(builder.invoke_)),
          window_event_(std::move(builder.window_event_)), second_instance_(std::move(builder.second_instance_)),
          setup_(std::move(builder.setup_)), test_scripts_(std::move(builder.test_scripts_)), pool_(builder.workers_),
          main_thread_(std::this_thread::get_id()) {}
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

    // Used by the windows.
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
    void forget_listeners(const std::string& label) {
        std::erase_if(listeners_, [&](const auto& entry) { return entry.second.window_label == label; });
    }

private:
    // Main thread: the loop ends with `code` once the current dispatch returns; every later post fails.
    void end_loop(int code);
    void answer(std::uint64_t reply, bool ok, const std::string& json);
    void handle_shell_command(ShellWindow& window, Invocation call, bool local);
    static gboolean on_instance_socket(gint fd, GIOCondition condition, gpointer data);

    AppContext context_;
    std::shared_ptr<StateRegistry> state_;
    InvokeHandler invoke_;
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

    struct Listener {
        std::string event;
        std::string window_label;
        std::uint64_t handler;
    };
    std::map<std::uint64_t, Listener> listeners_;
    std::uint64_t next_listener_ = 1;
    // Script messages waiting for their answer, by the number their Responder carries. Only the main thread
    // touches them, so no WebKit object is ever released on a worker.
    std::map<std::uint64_t, std::unique_ptr<PendingReply>> replies_;
    std::uint64_t next_reply_ = 1;
    ThreadOwner threads_; // ended first thing in the destructor
};

// One GtkWindow holding one web view.
class ShellWindow : public Window {
public:
    ShellWindow(App::Impl& app, const WindowConfig& config) : app_(app), label_(config.label) {}
    ~ShellWindow() override {
        if (focus_check_ != 0) {
            g_source_remove(focus_check_);
        }
        if (window_ != nullptr) {
            gtk_widget_destroy(window_);
        }
    }

    Outcome<void> create(const WindowConfig& config);

    const std::string& label() const override { return label_; }
    AppHandle& app() override { return app_; }
    Outcome<void> show() override {
        if (window_ == nullptr) {
            return shell_error("the window is gone");
        }
        gtk_widget_show(window_);
        return {};
    }
    Outcome<void> hide() override {
        if (window_ == nullptr) {
            return shell_error("the window is gone");
        }
        gtk_widget_hide(window_);
        return {};
    }
    Outcome<void> set_focus() override {
        if (window_ == nullptr) {
            return shell_error("the window is gone");
        }
        gtk_window_present(GTK_WINDOW(window_));
        if (!gtk_widget_get_mapped(window_)) {
            // Input focus can only go to a mapped window: ask again once the map has happened.
            focus_on_map_ = true;
        }
        return {};
    }
    Outcome<bool> is_visible() override {
        if (window_ == nullptr) {
            return shell_error("the window is gone");
        }
        return gtk_widget_get_visible(window_) != FALSE;
    }
    bool alive() const { return window_ != nullptr; }
    Outcome<PhysicalSize> outer_size() override {
        if (window_ == nullptr) {
            return shell_error("the window is gone");
        }
        int scale = gtk_widget_get_scale_factor(window_);
        GdkWindow* gdk_window = gtk_widget_get_window(window_);
        if (gdk_window != nullptr && gtk_widget_get_visible(window_)) {
            GdkRectangle frame{};
            gdk_window_get_frame_extents(gdk_window, &frame);
            if (frame.width > 0 && frame.height > 0) {
                return PhysicalSize{static_cast<std::uint32_t>(frame.width * scale),
                                    static_cast<std::uint32_t>(frame.height * scale)};
            }
        }
        int width = 0;
        int height = 0;
        gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
        if (width <= 0 || height <= 0) {
            return shell_error("window size is not known");
        }
        return PhysicalSize{static_cast<std::uint32_t>(width * scale), static_cast<std::uint32_t>(height * scale)};
    }
    Outcome<std::optional<Monitor>> current_monitor() override {
        if (window_ == nullptr) {
            return shell_error("the window is gone");
        }
        gtk_widget_realize(window_);
        GdkWindow* gdk_window = gtk_widget_get_window(window_);
        if (gdk_window == nullptr) {
            return shell_error("window is not realized");
        }
        GdkMonitor* monitor = gdk_display_get_monitor_at_window(gtk_widget_get_display(window_), gdk_window);
        if (monitor == nullptr) {
            return std::optional<Monitor>();
        }
        GdkRectangle area{};
        gdk_monitor_get_geometry(monitor, &area);
        int scale = gdk_monitor_get_scale_factor(monitor);
        return std::optional<Monitor>(
            Monitor{{area.x * scale, area.y * scale},
                    {static_cast<std::uint32_t>(area.width * scale), static_cast<std::uint32_t>(area.height * scale)},
                    static_cast<double>(scale)});
    }
    Outcome<void> set_position(PhysicalPosition position) override {
        if (window_ == nullptr) {
            return shell_error("the window is gone");
        }
        int scale = gtk_widget_get_scale_factor(window_);
        gtk_window_move(GTK_WINDOW(window_), position.x / scale, position.y / scale);
        return {};
    }

    WebKitWebView* view() const { return view_; }

private:
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
        auto* window = static_cast<ShellWindow*>(self);
        WindowEvent event(WindowEventKind::CloseRequested);
        window->app_.on_window_event(*window, event);
        // The close goes ahead only when no handler prevented it; the window is then destroyed.
        return event.close_prevented() ? TRUE : FALSE;
    }
    // Focus lost. GTK's focus-out-event also fires for X's transient changes (a grab, the pointer details), so
    // on X the window's raw FocusOut events decide (on_x_event) and this handler serves other displays only.
    static gboolean on_focus_out(GtkWidget* widget, GdkEvent*, gpointer self) {
        if (!GDK_IS_X11_DISPLAY(gtk_widget_get_display(widget))) {
            static_cast<ShellWindow*>(self)->report_focus_lost();
        }
        return FALSE;
    }
    void report_focus_lost() {
        WindowEvent event(WindowEventKind::FocusLost);
        app_.on_window_event(*this, event);
    }
    static void on_realize(GtkWidget* widget, gpointer self) {
        GdkDisplay* display = gtk_widget_get_display(widget);
        if (!GDK_IS_X11_DISPLAY(display)) {
            return;
        }
        auto* window = static_cast<ShellWindow*>(self);
        int event_base = 0;
        int error_base = 0;
        if (XQueryExtension(GDK_DISPLAY_XDISPLAY(display), "XInputExtension", &window->xinput_opcode_, &event_base,
                            &error_base) == 0) {
            window->xinput_opcode_ = -1;
        }
        gdk_window_add_filter(gtk_widget_get_window(widget), on_x_event, self);
    }
    static void on_unrealize(GtkWidget* widget, gpointer self) {
        if (GDK_IS_X11_DISPLAY(gtk_widget_get_display(widget))) {
            gdk_window_remove_filter(gtk_widget_get_window(widget), on_x_event, self);
        }
    }
    // Sees the toplevel's X events before GDK translates them; lets every event through.
    static GdkFilterReturn on_x_event(GdkXEvent* native, GdkEvent*, gpointer self) {
        auto* window = static_cast<ShellWindow*>(self);
        const auto* event = static_cast<const XEvent*>(native);
        int mode = -1;
        int detail = -1;
        if (event->type == FocusOut) {
            mode = event->xfocus.mode;
            detail = event->xfocus.detail;
        } else if (event->type == GenericEvent && event->xcookie.extension == window->xinput_opcode_ &&
                   event->xcookie.evtype == XI_FocusOut && event->xcookie.data != nullptr) {
            const auto* focus = static_cast<const XIFocusOutEvent*>(event->xcookie.data);
            mode = focus->mode;
            detail = focus->detail;
        }
        if (focus_out_leaves(mode, detail) && window->focus_check_ == 0) {
            // Decided once the events already read are handled: by then the focus may be back, or may have
            // gone to a menu or popup of our own.
            window->focus_check_ = g_idle_add(check_focus, self);
        }
        return GDK_FILTER_CONTINUE;
    }
    static gboolean check_focus(gpointer self) {
        auto* window = static_cast<ShellWindow*>(self);
        window->focus_check_ = 0;
        if (window->window_ != nullptr && gtk_widget_get_mapped(window->window_) &&
            !x_focus_is_ours(gtk_widget_get_display(window->window_))) {
            window->report_focus_lost();
        }
        return G_SOURCE_REMOVE;
    }
    static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
        auto* window = static_cast<ShellWindow*>(self);
        WindowEvent event(WindowEventKind::Focused);
        window->app_.on_window_event(*window, event);
        return FALSE;
    }
    static gboolean on_map(GtkWidget* widget, GdkEvent*, gpointer self) {
        auto* window = static_cast<ShellWindow*>(self);
        if (std::exchange(window->focus_on_map_, false)) {
            gtk_window_present_with_time(GTK_WINDOW(widget), GDK_CURRENT_TIME);
        }
        return FALSE;
    }
    static void on_destroy(GtkWidget*, gpointer self) {
        auto* window = static_cast<ShellWindow*>(self);
        window->window_ = nullptr;
        WindowEvent event(WindowEventKind::Destroyed);
        window->app_.on_window_event(*window, event);
    }
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer self) {
        auto* window = static_cast<ShellWindow*>(self);
        window->app_.on_message(*window, value, reply);
        return TRUE; // the reply is answered, possibly later
    }
    // WebKit's menu, editing entries only; no menu at all when none is left.
    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                    gpointer) {
        keep_editing_entries(menu);
        return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
    }
    // The page's web process ended (a crash, the system's memory limit, a kill): the view would stay frozen,
    // then blank. The page is loaded afresh from the embedded files and rebuilds its state from the commands;
    // one end too many within the recovery period ends the program instead of another reload.
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
        auto* window = static_cast<ShellWindow*>(self);
        if (window->app_.ending()) {
            return;
        }
        if (!window->recovery_.allow(RecoveryLimit::Clock::now())) {
            window->app_.fatal(RecoveryLimit::text());
            return;
        }
        window->load_start_page();
    }
    void load_start_page() { webkit_web_view_load_uri(view_, start_uri_.c_str()); }
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
        if (event == WEBKIT_LOAD_COMMITTED) {
            auto* window = static_cast<ShellWindow*>(self);
            window->app_.forget_listeners(window->label());
        }
    }
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer) {
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            return FALSE;
        }
        auto* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // The web view shows the app's own pages only; it never opens other windows.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri != nullptr && g_str_has_prefix(uri, origin)) {
            webkit_policy_decision_use(decision);
        } else {
            webkit_policy_decision_ignore(decision);
        }
        return TRUE;
    }

    App::Impl& app_;
    std::string label_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::string start_uri_;
    bool focus_on_map_ = false;
    RecoveryLimit recovery_;
    int xinput_opcode_ = -1;
    guint focus_check_ = 0;
};

Outcome<void> ShellWindow::create(const WindowConfig& config) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (window_ == nullptr) {
        return shell_error("cannot create the window " + config.label);
    }
    GtkWindow* window = GTK_WINDOW(window_);
    gtk_window_set_title(window, config.title.c_str());
    gtk_window_set_default_size(window, static_cast<int>(config.width), static_cast<int>(config.height));
    if (!config.resizable) {
        gtk_widget_set_size_request(window_, static_cast<int>(config.width), static_cast<int>(config.height));
    }
    gtk_window_set_resizable(window, config.resizable);
    gtk_window_set_decorated(window, config.decorations);
    gtk_window_set_skip_taskbar_hint(window, config.skip_taskbar);
    gtk_window_set_skip_pager_hint(window, config.skip_taskbar);
    gtk_window_set_keep_above(window, config.always_on_top);
    gtk_window_set_accept_focus(window, config.focusable);
    gtk_window_set_focus_on_map(window, config.focus);
    gtk_window_set_deletable(window, config.closable);
    if (config.center) {
        gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    }
    if (const auto& icon = app_.context().default_window_icon) {
        if (GdkPixbuf* pixbuf = pixbuf_from_rgba(icon->rgba, icon->width, icon->height)) {
            gtk_window_set_icon(window, pixbuf);
            g_object_unref(pixbuf);
        }
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* script = webkit_user_script_new(bridge_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    for (const auto& source : app_.test_scripts()) {
        WebKitUserScript* extra = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, extra);
        webkit_user_script_unref(extra);
    }
    g_signal_connect(content, "script-message-with-reply-received::ipc", G_CALLBACK(on_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "ipc", nullptr);

    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app_.web_context(),
                                              "user-content-manager", content, nullptr));
    g_object_unref(content);
    if (view == nullptr) {
        return shell_error("cannot create the web view of " + config.label);
    }
    view_ = WEBKIT_WEB_VIEW(view);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_javascript(settings, config.javascript_enabled);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    // One small fixed page with nothing the GPU path speeds up. Drawn in software, the web process keeps no GL
    // textures, caches and shaders, the first pixel comes sooner, and a change of the page repaints only what
    // changed instead of compositing the whole view again (under software GL that costs a core's worth at 60 Hz).
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);

    gtk_container_add(GTK_CONTAINER(window_), view);
    gtk_widget_show(view);
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
    g_signal_connect(window_, "map-event", G_CALLBACK(on_map), this);
    g_signal_connect(window_, "realize", G_CALLBACK(on_realize), this);
    g_signal_connect(window_, "unrealize", G_CALLBACK(on_unrealize), this);
    if (gtk_widget_get_realized(window_)) {
        on_realize(window_, this);
    }
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);

    std::string url = config.url;
    while (!url.empty() && url.front() == '/') {
        url.erase(0, 1);
    }
    start_uri_ = std::string(origin) + url;
    load_start_page();
    if (config.visible) {
        gtk_widget_show(window_);
    }
    return {};
}

// A GtkStatusIcon with its menu.
class ShellTray : public TrayIcon {
public:
    ShellTray(App::Impl& app, TrayIconOptions options) : app_(app), options_(std::move(options)) {}
    ~ShellTray() override {
        if (menu_ != nullptr) {
            gtk_widget_destroy(menu_);
        }
        if (icon_ != nullptr) {
            G_GNUC_BEGIN_IGNORE_DEPRECATIONS
            gtk_status_icon_set_visible(icon_, FALSE);
            G_GNUC_END_IGNORE_DEPRECATIONS
            g_object_unref(icon_);
        }
    }

    Outcome<void> create() {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        icon_ = gtk_status_icon_new();
        if (icon_ == nullptr) {
            return shell_error("cannot create the tray icon " + options_.id);
        }
        if (options_.icon) {
            if (auto set = set_icon(*options_.icon); !set) {
                return set;
            }
        }
        gtk_status_icon_set_tooltip_text(icon_, options_.tooltip.c_str());
        gtk_status_icon_set_title(icon_, options_.tooltip.c_str());
        G_GNUC_END_IGNORE_DEPRECATIONS
        set_x_class();
        if (options_.menu) {
            menu_ = gtk_menu_new();
            g_object_ref_sink(menu_);
            for (const auto& item : options_.menu->items) {
                GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
                gtk_widget_set_sensitive(entry, item.enabled);
                g_object_set_data_full(G_OBJECT(entry), "tolmar-id", g_strdup(item.id.c_str()), g_free);
                g_signal_connect(entry, "activate", G_CALLBACK(on_item), this);
                gtk_menu_shell_append(GTK_MENU_SHELL(menu_), entry);
            }
            gtk_widget_show_all(menu_);
        }
        g_signal_connect(icon_, "button-press-event", G_CALLBACK(on_press), this);
        g_signal_connect(icon_, "button-release-event", G_CALLBACK(on_release), this);
        g_signal_connect(icon_, "popup-menu", G_CALLBACK(on_popup), this);
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gtk_status_icon_set_visible(icon_, TRUE);
        G_GNUC_END_IGNORE_DEPRECATIONS
        return {};
    }

    const std::string& id() const override { return options_.id; }
    Outcome<void> set_icon(const TrayIconImage& image) override {
        GdkPixbuf* pixbuf = pixbuf_from_rgba(image.image.rgba, image.image.width, image.image.height);
        if (pixbuf == nullptr) {
            return shell_error("image cannot be used as a tray icon");
        }
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gtk_status_icon_set_from_pixbuf(icon_, pixbuf);
        G_GNUC_END_IGNORE_DEPRECATIONS
        g_object_unref(pixbuf);
        return {};
    }

    void hide() {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gtk_status_icon_set_visible(icon_, FALSE);
        G_GNUC_END_IGNORE_DEPRECATIONS
    }

private:
    // The icon's X class is its id, by which tray hosts sort icons and tests find this one. The icon's window
    // already exists, embedded or on its way into the tray: gtk_status_icon_set_name would destroy and re-create
    // it, and the re-created window's first map then upsets GDK's update bookkeeping (a Gdk-CRITICAL on every
    // start). So the class goes onto the existing window.
    void set_x_class() {
        GdkDisplay* display = gdk_display_get_default();
        if (!GDK_IS_X11_DISPLAY(display)) {
            return;
        }
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        guint32 xid = gtk_status_icon_get_x11_window_id(icon_);
        G_GNUC_END_IGNORE_DEPRECATIONS
        if (xid == 0) {
            return;
        }
        std::string name = options_.id;
        XClassHint hint{name.data(), name.data()};
        gdk_x11_display_error_trap_push(display);
        XSetClassHint(GDK_DISPLAY_XDISPLAY(display), xid, &hint);
        gdk_x11_display_error_trap_pop_ignored(display);
    }
    // A release over the icon's own window area.
    static bool over_icon(const GdkEventButton* event) {
        return event->window != nullptr && event->x >= 0 && event->y >= 0 &&
               event->x < gdk_window_get_width(event->window) && event->y < gdk_window_get_height(event->window);
    }
    static MouseButton button_of(guint button) {
        return button == 3 ? MouseButton::Right : button == 2 ? MouseButton::Middle : MouseButton::Left;
    }
    void report(const TrayIconEvent& event) {
        if (options_.on_tray_icon_event) {
            try {
                options_.on_tray_icon_event(app_, event);
            } catch (...) {
            }
        }
    }
    void popup(guint button, guint32 time) {
        if (menu_ == nullptr) {
            return;
        }
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gtk_menu_popup(GTK_MENU(menu_), nullptr, nullptr, gtk_status_icon_position_menu, icon_, button, time);
        G_GNUC_END_IGNORE_DEPRECATIONS
    }
    static gboolean on_press(GtkStatusIcon*, GdkEventButton* event, gpointer self) {
        auto* tray = static_cast<ShellTray*>(self);
        auto button = button_of(event->button);
        if (event->type == GDK_2BUTTON_PRESS || event->type == GDK_3BUTTON_PRESS) {
            tray->report({TrayEventKind::DoubleClick, button, ButtonState::Down});
            return TRUE;
        }
        tray->pressed_button_ = event->button;
        tray->report({TrayEventKind::Click, button, ButtonState::Down});
        if (button == MouseButton::Right || (button == MouseButton::Left && tray->options_.menu_on_left_click)) {
            tray->popup(event->button, event->time);
        }
        return TRUE;
    }
    // A click ends with a release over the icon of the button pressed on it. The icon holds the pointer from the
    // press on, so a press dragged away and released elsewhere arrives here too, outside the icon: no click.
    static gboolean on_release(GtkStatusIcon*, GdkEventButton* event, gpointer self) {
        auto* tray = static_cast<ShellTray*>(self);
        bool pressed_here = std::exchange(tray->pressed_button_, 0) == event->button;
        if (pressed_here && over_icon(event)) {
            tray->report({TrayEventKind::Click, button_of(event->button), ButtonState::Up});
        }
        return TRUE;
    }
    static void on_popup(GtkStatusIcon*, guint button, guint time, gpointer self) {
        // Keyboard-triggered menu requests; mouse presses are handled in on_press.
        if (button == 0) {
            static_cast<ShellTray*>(self)->popup(button, time);
        }
    }
    static void on_item(GtkMenuItem* entry, gpointer self) {
        auto* tray = static_cast<ShellTray*>(self);
        const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(entry), "tolmar-id"));
        if (tray->options_.on_menu_event && id != nullptr) {
            try {
                tray->options_.on_menu_event(tray->app_, MenuEvent{id});
            } catch (...) {
            }
        }
    }

    App::Impl& app_;
    TrayIconOptions options_;
    GtkStatusIcon* icon_ = nullptr;
    GtkWidget* menu_ = nullptr;
    guint pressed_button_ = 0; // the button last pressed on the icon and not yet released, 0 for none
};

namespace {

void serve_request(WebKitURISchemeRequest* request, gpointer self) {
    static_cast<App::Impl*>(self)->serve(request);
}

} // namespace

// Whatever could still post goes first: the program's threads, then the worker pool, whose running tasks
// finish (their posts fail now) and are joined. Only then do the pending answers, trays and windows go.
App::Impl::~Impl() {
    posted_.close();
    threads_.stop_all();
    pool_.stop();
    if (post_source_ != nullptr) {
        g_source_destroy(post_source_);
        g_source_unref(post_source_);
    }
    if (guard_source_ != 0) {
        g_source_remove(guard_source_);
    }
    replies_.clear();
    trays_.clear();
    windows_.clear();
    if (loop_ != nullptr) {
        g_main_loop_unref(loop_);
    }
}

Outcome<void> App::Impl::init(std::unique_ptr<SingleInstanceGuard> guard) {
    guard_ = std::move(guard);
    loop_ = g_main_loop_new(nullptr, FALSE);
    post_source_ = g_source_new(&post_source_funcs, sizeof(PostSource));
    reinterpret_cast<PostSource*>(post_source_)->queue = &posted_;
    g_source_set_priority(post_source_, G_PRIORITY_DEFAULT);
    g_source_attach(post_source_, nullptr);
    posted_.set_wake([source = post_source_] {
        g_source_set_ready_time(source, 0); // wakes the context when another thread owns it
        return true;
    });
    if (context_.assets != nullptr) {
        context_.assets->setup();
    }
    // Nothing of the pages outlives the process: no cache, no storage on disk.
    web_context_ = GObjectRef<WebKitWebContext>(webkit_web_context_new_ephemeral());
    webkit_web_context_register_uri_scheme(web_context_.get(), scheme, serve_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    if (guard_) {
        guard_source_ = g_unix_fd_add(guard_->fd(), G_IO_IN, on_instance_socket, this);
    }
    return {};
}

gboolean App::Impl::on_instance_socket(gint, GIOCondition, gpointer data) {
    auto* self = static_cast<App::Impl*>(data);
    for (auto& handover : self->guard_->accept_pending()) {
        if (self->second_instance_) {
            try {
                self->second_instance_(*self, handover.args, handover.cwd);
            } catch (...) {
            }
        }
    }
    return G_SOURCE_CONTINUE;
}

void App::Impl::fatal(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    end_loop(1);
}

void App::Impl::end_loop(int code) {
    if (posted_.closed()) {
        return;
    }
    exit_code_ = code;
    posted_.close();
    g_main_loop_quit(loop_);
}

int App::Impl::run() {
    when_loop_runs([this] {
        for (const auto& config : context_.windows) {
            if (!config.create) {
                continue;
            }
            auto window = std::make_unique<ShellWindow>(*this, config);
            auto created = window->create(config);
            windows_.push_back(std::move(window));
            if (!created) {
                fatal(created.error());
                return;
            }
        }
        if (setup_) {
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
    });
    if (!posted_.closed()) {
        g_main_loop_run(loop_);
    }
    posted_.close();
    cleanup_before_exit();
    return exit_code_;
}

Window* App::Impl::get_window(std::string_view label) {
    for (auto& window : windows_) {
        if (window->label() == label && window->alive()) {
            return window.get();
        }
    }
    return nullptr;
}

TrayIcon* App::Impl::tray_by_id(std::string_view id) {
    for (auto& tray : trays_) {
        if (tray->id() == id) {
            return tray.get();
        }
    }
    return nullptr;
}

Outcome<void> App::Impl::build_tray_icon(TrayIconOptions options) {
    if (tray_by_id(options.id) != nullptr) {
        return shell_error("a tray icon with the id " + options.id + " exists");
    }
    auto tray = std::make_unique<ShellTray>(*this, std::move(options));
    if (auto created = tray->create(); !created) {
        return created;
    }
    trays_.push_back(std::move(tray));
    return {};
}

Outcome<void> App::Impl::emit(std::string_view event, std::string_view payload_json) {
    auto payload = nlohmann::json::parse(payload_json, nullptr, false);
    if (payload.is_discarded()) {
        return shell_error("event payload is not JSON");
    }
    for (const auto& [id, listener] : listeners_) {
        if (listener.event != event) {
            continue;
        }
        auto* window = static_cast<ShellWindow*>(get_window(listener.window_label));
        if (window == nullptr) {
            continue;
        }
        nlohmann::json message = {{"event", listener.event}, {"id", id}, {"payload", payload}};
        std::string script = "window.__TOLMAR__&&window.__TOLMAR__.dispatch&&window.__TOLMAR__.dispatch(" +
                             std::to_string(listener.handler) + "," +
                             message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ");";
        webkit_web_view_evaluate_javascript(window->view(), script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                            nullptr);
    }
    return {};
}

bool App::Impl::run_on_main_thread(std::function<void()> closure) {
    if (std::this_thread::get_id() == main_thread_) {
        if (posted_.closed()) {
            return false;
        }
        closure();
        return true;
    }
    return posted_.post(std::move(closure));
}

bool App::Impl::request_exit(int code) {
    return posted_.post([this, code] { end_loop(code); });
}

void App::Impl::cleanup_before_exit() {
    for (auto& tray : trays_) {
        tray->hide();
    }
}

void App::Impl::exit_now(int code) {
    cleanup_before_exit();
    std::fflush(nullptr);
    ::_exit(code);
}

Outcome<std::filesystem::path> App::Impl::resource_dir() {
    std::error_code error;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || !exe.has_parent_path()) {
        return shell_error("cannot find the program's folder");
    }
    return exe.parent_path();
}

void App::Impl::serve(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::optional<ServedAsset> served;
    if (uri != nullptr && g_str_has_prefix(uri, origin) && context_.assets != nullptr) {
        char* unescaped = g_uri_unescape_string(path != nullptr ? path : "/", nullptr);
        served = serve_asset(*context_.assets, unescaped != nullptr ? unescaped : "", context_.content_security_policy);
        g_free(unescaped);
    }
    if (!served) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto size = static_cast<gint64>(served->body.size());
    GBytes* bytes = g_bytes_new(served->body.data(), served->body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
    if (served->content_security_policy) {
        soup_message_headers_append(headers, "Content-Security-Policy", served->content_security_policy->c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers); // takes the headers over
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

namespace {

// The answer reaches the page as the JSON text the command wrote, inside the envelope, as one string that the
// injected script parses once; so the page sees the members in the order they were written. (A JSC value
// built from the JSON would reach the page with its members in varying order.)
} // namespace

void App::Impl::answer(std::uint64_t reply, bool ok, const std::string& json) {
    auto found = replies_.find(reply);
    if (found == replies_.end()) {
        return;
    }
    auto pending = std::move(found->second);
    replies_.erase(found);
    if (!nlohmann::json::accept(json)) {
        webkit_script_message_reply_return_error_message(pending->reply, "the answer is not JSON");
        return;
    }
    std::string envelope = ok ? "{\"ok\":true,\"value\":" + json + "}" : "{\"ok\":false,\"error\":" + json + "}";
    JSCValue* value = jsc_value_new_string(jsc_value_get_context(pending->message), envelope.c_str());
    webkit_script_message_reply_return_value(pending->reply, value);
    g_object_unref(value);
}

void App::Impl::on_message(ShellWindow& window, JSCValue* value, WebKitScriptMessageReply* reply) {
    auto id = next_reply_++;
    replies_.emplace(id, std::make_unique<PendingReply>(reply, value));
    // The answer carries only the number across threads; after the loop has ended it is dropped.
    Responder responder([this, id](bool ok, std::string json) {
        run_on_main_thread([this, id, ok, json = std::move(json)] { answer(id, ok, json); });
    });
    if (!jsc_value_is_string(value)) {
        responder.reject_text("malformed shell call");
        return;
    }
    char* text = jsc_value_to_string(value);
    auto message = nlohmann::json::parse(text != nullptr ? text : "", nullptr, false);
    g_free(text);
    if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
        responder.reject_text("malformed shell call");
        return;
    }
    Invocation call{message["cmd"].get<std::string>(),
                    message.contains("args") ? message["args"] : nlohmann::json::object(), std::move(responder),
                    window.label()};
    const char* uri = webkit_web_view_get_uri(window.view());
    bool local = uri != nullptr && g_str_has_prefix(uri, origin);
    if (call.command.starts_with("plugin:")) {
        handle_shell_command(window, std::move(call), local);
        return;
    }
    if (call.command == "test:report" && !test_scripts_.empty() && local) {
        // Only with an injected test script: lets it hand its findings to the test on standard error.
        auto text = string_arg(call, "text");
        if (text) {
            std::fprintf(stderr, "test-report: %s\n", text->c_str());
        }
        call.responder.resolve("null");
        return;
    }
    if (!local) {
        call.responder.reject_text("commands are only available to the app's own pages");
        return;
    }
    bool handled = false;
    if (invoke_) {
        try {
            handled = invoke_(*this, call);
        } catch (...) {
            handled = true;
            call.responder.reject_text("command `" + call.command + "` failed");
        }
    }
    if (!handled) {
        call.responder.reject_text(unknown_command_text(call.command));
    }
}

void App::Impl::handle_shell_command(ShellWindow& window, Invocation call, bool local) {
    if (!shell_command_allowed(context_.capabilities, call.command, window.label(), local)) {
        call.responder.reject_text("shell command `" + call.command + "` is not allowed");
        return;
    }
    if (call.command == "plugin:event|listen") {
        auto event = string_arg(call, "event");
        if (!event) {
            call.responder.reject_text(event.error());
            return;
        }
        auto handler = call.args.is_object() ? call.args.find("handler") : call.args.end();
        if (handler == call.args.end() || !handler->is_number_unsigned()) {
            call.responder.reject_text("command `plugin:event|listen`: argument `handler` must be a callback id");
            return;
        }
        auto id = next_listener_++;
        listeners_[id] = Listener{*event, window.label(), handler->get<std::uint64_t>()};
        call.responder.resolve(std::to_string(id));
        return;
    }
    if (call.command == "plugin:event|unlisten") {
        auto event_id = call.args.is_object() ? call.args.find("eventId") : call.args.end();
        if (event_id == call.args.end() || !event_id->is_number_unsigned()) {
            call.responder.reject_text("command `plugin:event|unlisten`: argument `eventId` must be a listener id");
            return;
        }
        auto found = listeners_.find(event_id->get<std::uint64_t>());
        if (found != listeners_.end() && found->second.window_label == window.label()) {
            listeners_.erase(found);
        }
        call.responder.resolve("null");
        return;
    }
    call.responder.reject_text("shell command `" + call.command + "` is not supported");
}

void App::Impl::on_window_event(ShellWindow& window, WindowEvent& event) {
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

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
App::App(App&&) noexcept = default;
App& App::operator=(App&&) noexcept = default;
App::~App() = default;
AppHandle& App::handle() {
    return *impl_;
}
int App::run() {
    return impl_->run();
}

Outcome<App> Builder::build(AppContext context, int argc, char** argv) {
    Handover mine;
    for (int i = 1; i < argc; ++i) {
        mine.args.emplace_back(argv[i]);
    }
    std::error_code error;
    mine.cwd = std::filesystem::current_path(error).string();
    // The guard acts first: a later launch hands over and ends here, whatever else this process could do.
    std::unique_ptr<SingleInstanceGuard> guard;
    if (second_instance_) {
        auto acquired = SingleInstanceGuard::acquire(context.identifier, mine);
        if (!acquired) {
            return tl::unexpected(acquired.error());
        }
        if (!*acquired) {
            std::fflush(nullptr);
            ::_exit(0);
        }
        guard = std::move(*acquired);
    }
    if (!gtk_init_check(nullptr, nullptr)) {
        return shell_error("cannot open the display");
    }
    auto impl = std::make_unique<App::Impl>(std::move(context), *this);
    if (auto ready = impl->init(std::move(guard)); !ready) {
        return tl::unexpected(ready.error());
    }
    return App(std::move(impl));
}

} // namespace tolmar::shell
