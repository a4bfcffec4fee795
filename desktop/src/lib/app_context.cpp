/*
 * Builds the shell's application context from compile-time constants: product identity, one window
 * description, the content security policy, the asset table, the capability set and the bundle
 * layout. Nothing is read from disk or the environment; the asset table is kept only by address.
 */
#include "lib/app_context.h"

namespace tolmar {

AppContext create_app_context(const shell::EmbeddedAssetTable& assets) {
    AppContext context;
    context.product_name = std::string(product_name);
    context.version = std::string(product_version);
    context.identifier = std::string(app_identifier);

    // The one window starts hidden, frameless, off the taskbar and at a fixed 360 by 600 size; the
    // setup hook places and reveals it later.
    shell::WindowConfig main;
    main.label = std::string(main_window_label);
    main.url = "index.html";
    main.title = std::string(product_name);
    main.width = 360.0;
    main.height = 600.0;
    main.create = true;
    main.visible = false;
    main.decorations = false;
    main.resizable = false;
    main.maximizable = false;
    main.skip_taskbar = true;
    main.shadow = true;
    main.center = false;
    main.focus = true;
    main.focusable = true;
    main.minimizable = true;
    main.closable = true;
    main.drag_drop_enabled = true;
    main.allow_link_preview = true;
    main.general_autofill_enabled = true;
    main.fullscreen = false;
    main.maximized = false;
    main.transparent = false;
    main.always_on_top = false;
    main.always_on_bottom = false;
    main.visible_on_all_workspaces = false;
    main.content_protected = false;
    main.hidden_title = false;
    main.accept_first_mouse = false;
    main.incognito = false;
    main.zoom_hotkeys_enabled = false;
    main.browser_extensions_enabled = false;
    main.use_https_scheme = false;
    main.javascript_enabled = true;
    context.windows.push_back(std::move(main));

    context.content_security_policy = std::string(content_security_policy);
    context.development_content_security_policy = std::nullopt;
    // Only the address is stored, so the table passed in must outlive every use of the context.
    context.assets = &assets;
    context.default_window_icon = default_window_icon();
    context.package = {std::string(product_name), std::string(product_version), std::string(product_name),
                       "TolmarVPN desktop client", "tolmarvpn-desktop"};
    // The page of the app itself, in the window `main`, holds the shell's core default set.
    context.capabilities.push_back({"default", true, {std::string(main_window_label)}, {"core:default"}});

    // These paths and the icon list describe the build and bundle layout; nothing here reads them.
    context.frontend_dist = "../dist";
    context.dev_url = "http://localhost:5173";
    context.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                            "icons/icon.ico"};
    return context;
}

} // namespace tolmar
