/*
 * Cuts a WebKit context menu down to its editing entries in one pass that only decides what goes,
 * then removes those entries. A separator is held back until a kept entry follows it, so
 * separators never lead, trail or stand next to each other.
 */
#include "shell/linux/context_menu.h"

#include <vector>

namespace tolmar::shell {

bool is_editing_action(WebKitContextMenuAction action) {
    switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
        return true;
    default:
        return false;
    }
}

void keep_editing_entries(WebKitContextMenu* menu) {
    // Decide first, remove after: removing while walking the menu's own list would cut it under the walk.
    std::vector<WebKitContextMenuItem*> dropped;
    WebKitContextMenuItem* separator = nullptr; // a separator waiting for a kept entry after it
    bool kept_any = false;
    for (GList* node = webkit_context_menu_get_items(menu); node != nullptr; node = node->next) {
        auto* item = static_cast<WebKitContextMenuItem*>(node->data);
        if (webkit_context_menu_item_is_separator(item)) {
            // For example, [Back, sep, Copy, sep, sep, Paste, sep]. Back goes. The first sep goes
            // because nothing is kept yet. Copy stays. The next sep is held, and the one after it
            // goes. Paste clears the held sep, so it stays. The last sep is dropped after the
            // loop. The result is Copy, sep, Paste.
            if (separator != nullptr || !kept_any) {
                dropped.push_back(item);
            } else {
                separator = item;
            }
            continue;
        }
        // An entry with a submenu is dropped even when its stock action is an editing one.
        if (webkit_context_menu_item_get_submenu(item) == nullptr &&
            is_editing_action(webkit_context_menu_item_get_stock_action(item))) {
            kept_any = true;
            separator = nullptr;
            continue;
        }
        dropped.push_back(item);
    }
    if (separator != nullptr) {
        dropped.push_back(separator);
    }
    for (auto* item : dropped) {
        webkit_context_menu_remove(menu, item);
    }
}

} // namespace tolmar::shell
