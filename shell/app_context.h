// AppContext: the fixed configuration the program hands to the shell when it builds the application: product
// values, the windows to create, the page's content security policy, the embedded files, the window icon, the
// package information and the permissions of the page. Constant for the life of the process.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "shell/embedded_assets.h"

namespace tolmar::shell {

// One window, by the shell's configuration keys. Keys left unset take the shell's defaults.
struct WindowConfig {
    std::string label;
    std::string url; // a page of the embedded files, such as "index.html"
    std::string title;
    double width = 800;
    double height = 600;
    bool create = true;
    bool visible = true;
    bool decorations = true;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool skip_taskbar = false;
    bool shadow = true;
    bool center = false;
    bool focus = true;
    bool focusable = true;
    bool drag_drop_enabled = true;
    bool allow_link_preview = true;
    bool general_autofill_enabled = true;
    bool fullscreen = false;
    bool maximized = false;
    bool transparent = false;
    bool always_on_top = false;
    bool always_on_bottom = false;
    bool visible_on_all_workspaces = false;
    bool content_protected = false;
    bool hidden_title = false;
    bool accept_first_mouse = false;
    bool incognito = false;
    bool zoom_hotkeys_enabled = false;
    bool browser_extensions_enabled = false;
    bool use_https_scheme = false;
    bool javascript_enabled = true;
};

// Raw RGBA, 4 bytes a pixel, rows from the top.
struct WindowIcon {
    std::span<const std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct PackageInfo {
    std::string name;
    std::string version;
    std::string authors;
    std::string description;
    std::string package_name;
};

// A grant of permission sets to the pages of the windows whose labels match `windows` ("*" matches any run of
// characters). `local`: only the app's own pages, never a remote address.
struct Capability {
    std::string identifier;
    bool local = true;
    std::vector<std::string> windows;
    std::vector<std::string> permissions;
};

struct AppContext {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowConfig> windows;
    std::string content_security_policy;
    std::optional<std::string> development_content_security_policy;
    const EmbeddedAssetTable* assets = nullptr;
    std::optional<WindowIcon> default_window_icon;
    PackageInfo package;
    std::vector<Capability> capabilities;
    // Build-time values, not used at run time.
    std::string frontend_dist;
    std::string dev_url;
    std::vector<std::string> bundle_icons;
};

// The shell commands a permission set allows ("core:default", "core:event:default", ...); empty for an
// unknown set. This shell implements the event module's listen and unlisten; every other shell command is
// refused whatever the permissions say.
std::vector<std::string> resolve_permission(std::string_view permission);

// Whether `command` (a shell command such as "plugin:event|listen") is allowed to a page of the window `label`,
// loaded from the app itself (`local`) or not, under `capabilities`.
bool shell_command_allowed(std::span<const Capability> capabilities, std::string_view command, std::string_view label,
                           bool local);

// "*" matches any run of characters, everything else itself.
bool label_matches(std::string_view pattern, std::string_view label);

} // namespace tolmar::shell
