// The web view's context menu as the shell hands it on: editing entries only.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "shell/linux/context_menu.h"

namespace tolmar::shell {
namespace {

// NO_ACTION marks a separator in the action lists that menu_of reads and entries writes.
constexpr auto separator = WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION;

// The menu's entries as their stock actions, a separator as NO_ACTION.
std::vector<WebKitContextMenuAction> entries(WebKitContextMenu* menu) {
    // Walks the menu's top-level items in order, mapping each separator to NO_ACTION and every
    // other item to its stock action.
    std::vector<WebKitContextMenuAction> seen;
    for (GList* node = webkit_context_menu_get_items(menu); node != nullptr; node = node->next) {
        auto* item = static_cast<WebKitContextMenuItem*>(node->data);
        seen.push_back(webkit_context_menu_item_is_separator(item) ? separator
                                                                   : webkit_context_menu_item_get_stock_action(item));
    }
    return seen;
}

// Builds a new menu from the actions in order; the caller owns the returned reference and releases
// it with g_object_unref.
WebKitContextMenu* menu_of(const std::vector<WebKitContextMenuAction>& actions) {
    WebKitContextMenu* menu = webkit_context_menu_new();
    for (auto action : actions) {
        WebKitContextMenuItem* item = nullptr;
        if (action == separator) {
            item = webkit_context_menu_item_new_separator();
        } else {
            item = webkit_context_menu_item_new_from_stock_action(action);
            // These two entries get a submenu holding COPY, so the text field case shows that an
            // editing entry inside a submenu does not save the entry that carries it.
            if (action == WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS || action == WEBKIT_CONTEXT_MENU_ACTION_UNICODE) {
                // These come as submenus; a submenu of editing entries does not keep its parent either.
                WebKitContextMenu* inner = webkit_context_menu_new();
                webkit_context_menu_append(
                    inner, webkit_context_menu_item_new_from_stock_action(WEBKIT_CONTEXT_MENU_ACTION_COPY));
                webkit_context_menu_item_set_submenu(item, inner);
            }
        }
        webkit_context_menu_append(menu, item);
    }
    return menu;
}

// keep_editing_entries leaves cut, copy, paste, paste as plain text, delete and select all;
// separators survive only between kept entries, collapsed to one, with none leading or trailing.
TEST(ContextMenu, keeps_only_the_editing_entries) {
    using A = WebKitContextMenuAction;
    struct Case {
        const char* name;
        std::vector<A> offered; // as WebKit builds the menu for such a spot
        std::vector<A> kept;
    };
    // In the text field case, INSERT_EMOJI and the separators around it go, so a single separator
    // remains between DELETE and SELECT_ALL; navigation, link, image and inspect entries never
    // survive.
    const std::array cases{
        Case{"page background",
             {WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD,
              WEBKIT_CONTEXT_MENU_ACTION_STOP, WEBKIT_CONTEXT_MENU_ACTION_RELOAD, separator,
              WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT},
             {}},
        Case{"text field",
             {WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_PASTE,
              WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT, WEBKIT_CONTEXT_MENU_ACTION_DELETE, separator,
              WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, separator, WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI, separator,
              WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS, WEBKIT_CONTEXT_MENU_ACTION_UNICODE},
             {WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_PASTE,
              WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT, WEBKIT_CONTEXT_MENU_ACTION_DELETE, separator,
              WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL}},
        Case{"selected link",
             {WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK, WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW,
              WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK, WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD,
              separator, WEBKIT_CONTEXT_MENU_ACTION_COPY, separator, WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT},
             {WEBKIT_CONTEXT_MENU_ACTION_COPY}},
        Case{"image",
             {WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW, WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK,
              WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD,
              WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_URL_TO_CLIPBOARD},
             {}},
        Case{"separators left over",
             {separator, WEBKIT_CONTEXT_MENU_ACTION_COPY, separator, WEBKIT_CONTEXT_MENU_ACTION_RELOAD, separator,
              separator, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, separator, WEBKIT_CONTEXT_MENU_ACTION_GO_BACK},
             {WEBKIT_CONTEXT_MENU_ACTION_COPY, separator, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL}},
    };
    // Each case builds a fresh menu, filters it in place and reads back the top-level entries that
    // remain.
    for (const auto& c : cases) {
        WebKitContextMenu* menu = menu_of(c.offered);
        keep_editing_entries(menu);
        EXPECT_EQ(entries(menu), c.kept) << c.name;
        // Drops the reference from webkit_context_menu_new, which also releases the items and
        // submenus appended to the menu.
        g_object_unref(menu);
    }
}

} // namespace
} // namespace tolmar::shell
