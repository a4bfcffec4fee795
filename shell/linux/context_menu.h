// The web view's own context menu, cut down to editing. WebKit offers navigation (back, forward, stop,
// reload), link, image and media entries and, with developer extras, the inspector; the page is a single
// document whose state a reload would lose (a number shown once would never be shown again), so only the
// entries that edit or copy the selection stay.
#pragma once

#include <webkit2/webkit2.h>

namespace tolmar::shell {

// Whether the menu keeps an entry with this stock action: cut, copy, paste (also as plain text), delete and
// select all.
bool is_editing_action(WebKitContextMenuAction action);

// Removes every entry of `menu` that is not an editing entry, and the separators that would then lead, trail
// or stand next to each other. Submenus go too. Called on the main thread from the view's context-menu signal.
void keep_editing_entries(WebKitContextMenu* menu);

} // namespace tolmar::shell
