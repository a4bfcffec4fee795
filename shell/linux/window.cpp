#include "shell/linux/window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/linux/context_menu.h"
#include "shell/linux/image.h"
#include "shell/linux/web_engine.h"
#include "shell/recovery_limit.h"

// After every other header: Xlib's macros (None, Status, True, ...) would otherwise leak into them.
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <gdk/gdkx.h>

namespace tolmar::shell {

namespace {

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

} // namespace

// One GtkWindow holding one web view.
class WebViewWindow final : public ShellWindow {
public:
    WebViewWindow(App::Impl& app, const WindowConfig& config) : app_(app), label_(config.label) {}
    ~WebViewWindow() override {
        if (focus_check_ != 0) {
            g_source_remove(focus_check_);
        }
        if (window_ != nullptr) {
            gtk_widget_destroy(window_);
        }
    }

    Outcome<void> create(const WindowConfig& config) override;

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
    bool alive() const override { return window_ != nullptr; }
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

    WebKitWebView* view() const override { return view_; }

private:
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
        auto* window = static_cast<WebViewWindow*>(self);
        WindowEvent event(WindowEventKind::CloseRequested);
        window->app_.on_window_event(*window, event);
        // The close goes ahead only when no handler prevented it; the window is then destroyed.
        return event.close_prevented() ? TRUE : FALSE;
    }
    // Focus lost. GTK's focus-out-event also fires for X's transient changes (a grab, the pointer details), so
    // on X the window's raw FocusOut events decide (on_x_event) and this handler serves other displays only.
    static gboolean on_focus_out(GtkWidget* widget, GdkEvent*, gpointer self) {
        if (!GDK_IS_X11_DISPLAY(gtk_widget_get_display(widget))) {
            static_cast<WebViewWindow*>(self)->report_focus_lost();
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
        auto* window = static_cast<WebViewWindow*>(self);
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
        auto* window = static_cast<WebViewWindow*>(self);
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
        auto* window = static_cast<WebViewWindow*>(self);
        window->focus_check_ = 0;
        if (window->window_ != nullptr && gtk_widget_get_mapped(window->window_) &&
            !x_focus_is_ours(gtk_widget_get_display(window->window_))) {
            window->report_focus_lost();
        }
        return G_SOURCE_REMOVE;
    }
    static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
        auto* window = static_cast<WebViewWindow*>(self);
        WindowEvent event(WindowEventKind::Focused);
        window->app_.on_window_event(*window, event);
        return FALSE;
    }
    static gboolean on_map(GtkWidget* widget, GdkEvent*, gpointer self) {
        auto* window = static_cast<WebViewWindow*>(self);
        if (std::exchange(window->focus_on_map_, false)) {
            gtk_window_present_with_time(GTK_WINDOW(widget), GDK_CURRENT_TIME);
        }
        return FALSE;
    }
    static void on_destroy(GtkWidget*, gpointer self) {
        auto* window = static_cast<WebViewWindow*>(self);
        window->window_ = nullptr;
        WindowEvent event(WindowEventKind::Destroyed);
        window->app_.on_window_event(*window, event);
    }
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer self) {
        auto* window = static_cast<WebViewWindow*>(self);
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
        auto* window = static_cast<WebViewWindow*>(self);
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
            auto* window = static_cast<WebViewWindow*>(self);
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
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri != nullptr &&
            g_str_has_prefix(uri, web_view_origin)) {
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

Outcome<void> WebViewWindow::create(const WindowConfig& config) {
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

    GtkWidget* view = create_web_view(app_, config, G_CALLBACK(on_message), this);
    if (view == nullptr) {
        return shell_error("cannot create the web view of " + config.label);
    }
    view_ = WEBKIT_WEB_VIEW(view);
    app_.engine_created();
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
    start_uri_ = std::string(web_view_origin) + url;
    load_start_page();
    if (config.visible) {
        gtk_widget_show(window_);
    }
    return {};
}

std::unique_ptr<ShellWindow> make_window(App::Impl& app, const WindowConfig& config) {
    return std::make_unique<WebViewWindow>(app, config);
}

} // namespace tolmar::shell
