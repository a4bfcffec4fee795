/*
 * Decides whether a page may call a shell command. Each capability whose locality and window
 * patterns fit the page is searched, and resolve_permission expands its permission sets into
 * commands. label_matches gives the window patterns their "*" wildcard.
 */
#include "shell/app_context.h"

#include <algorithm>

namespace tolmar::shell {

// Only the event module's listen and unlisten have commands; both default sets grant the pair.
std::vector<std::string> resolve_permission(std::string_view permission) {
    if (permission == "core:event:allow-listen") {
        return {"plugin:event|listen"};
    }
    if (permission == "core:event:allow-unlisten") {
        return {"plugin:event|unlisten"};
    }
    if (permission == "core:event:default" || permission == "core:default") {
        return {"plugin:event|listen", "plugin:event|unlisten"};
    }
    return {};
}

// The text before the first star must be a prefix. The rest of the pattern is then tried at every
// later start, up to the label's end, so a star can match nothing. For example, "main-*" against
// "main-2" fails at start 5 and matches at start 6.
bool label_matches(std::string_view pattern, std::string_view label) {
    auto star = pattern.find('*');
    if (star == std::string_view::npos) {
        return pattern == label;
    }
    auto head = pattern.substr(0, star);
    if (!label.starts_with(head)) {
        return false;
    }
    auto rest_pattern = pattern.substr(star + 1);
    for (std::size_t start = head.size(); start <= label.size(); ++start) {
        if (label_matches(rest_pattern, label.substr(start))) {
            return true;
        }
    }
    return false;
}

// Grants only add: the first fitting capability that lists the command allows it. Capabilities
// marked local are skipped for remote pages.
bool shell_command_allowed(std::span<const Capability> capabilities, std::string_view command, std::string_view label,
                           bool local) {
    for (const auto& capability : capabilities) {
        if (capability.local && !local) {
            continue;
        }
        bool window_matches = std::any_of(capability.windows.begin(), capability.windows.end(),
                                          [&](const std::string& pattern) { return label_matches(pattern, label); });
        if (!window_matches) {
            continue;
        }
        for (const auto& permission : capability.permissions) {
            auto commands = resolve_permission(permission);
            if (std::find(commands.begin(), commands.end(), command) != commands.end()) {
                return true;
            }
        }
    }
    return false;
}

} // namespace tolmar::shell
