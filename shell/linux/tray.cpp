#include "shell/linux/tray.h"

#include <gtk/gtk.h>

#include "shell/linux/image.h"

// After every other header: Xlib's macros would otherwise leak into them.
#include <X11/Xutil.h>
#include <gdk/gdkx.h>

namespace tolmar::shell {

// A GtkStatusIcon with its menu.
class StatusIconTray final : public ShellTray {
public:
    StatusIconTray(App::Impl& app, TrayIconOptions options) : app_(app), options_(std::move(options)) {}
    ~StatusIconTray() override {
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

    Outcome<void> create() override {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        icon_ = gtk_status_icon_new();
        if (icon_ == nullptr) {
            return shell_error("cannot create the tray icon " + options_.id);
        }
        // An image that cannot be drawn leaves the icon without one until set_icon gives it one.
        if (options_.icon) {
            static_cast<void>(set_icon(*options_.icon));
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

    void hide() override {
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
        auto* tray = static_cast<StatusIconTray*>(self);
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
        auto* tray = static_cast<StatusIconTray*>(self);
        bool pressed_here = std::exchange(tray->pressed_button_, 0) == event->button;
        if (pressed_here && over_icon(event)) {
            tray->report({TrayEventKind::Click, button_of(event->button), ButtonState::Up});
        }
        return TRUE;
    }
    static void on_popup(GtkStatusIcon*, guint button, guint time, gpointer self) {
        // Keyboard-triggered menu requests; mouse presses are handled in on_press.
        if (button == 0) {
            static_cast<StatusIconTray*>(self)->popup(button, time);
        }
    }
    static void on_item(GtkMenuItem* entry, gpointer self) {
        auto* tray = static_cast<StatusIconTray*>(self);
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

std::unique_ptr<ShellTray> make_tray(App::Impl& app, TrayIconOptions options) {
    return std::make_unique<StatusIconTray>(app, std::move(options));
}

} // namespace tolmar::shell
