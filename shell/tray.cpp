/*
 * Factories that check tray and menu values before handing them out: each returns an error outcome
 * rather than a value when its input breaks a rule, and the builder passes its options to the app
 * handle.
 */
#include <set>

#include "shell/app_handle.h"

namespace tolmar::shell {

Outcome<TrayIconImage> TrayIconImage::from_image(Image image) {
    // The pixel buffer must hold four bytes per pixel, so a 16 by 16 icon needs exactly 1024
    // bytes.
    if (image.width == 0 || image.height == 0 ||
        image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4) {
        return shell_error("image cannot be used as a tray icon");
    }
    return TrayIconImage{std::move(image)};
}

Outcome<MenuItem> MenuItem::create(std::string id, std::string text, bool enabled,
                                   std::optional<std::string> accelerator) {
    if (id.empty()) {
        return shell_error("a menu item needs an id");
    }
    return MenuItem{std::move(id), std::move(text), enabled, std::move(accelerator)};
}

Outcome<Menu> Menu::with_items(std::vector<MenuItem> items) {
    if (items.empty()) {
        return shell_error("a menu needs at least one item");
    }
    std::set<std::string> ids;
    // A failed insert means the id was seen before, so the first repeated id rejects the menu.
    for (const auto& item : items) {
        if (!ids.insert(item.id).second) {
            return shell_error("two menu items share the id " + item.id);
        }
    }
    return Menu{std::move(items)};
}

Outcome<void> TrayIconBuilder::build(AppHandle& app) {
    // The options are moved out, so they are no longer held here after this call.
    return app.build_tray_icon(std::move(options_));
}

} // namespace tolmar::shell
