// The command handler the shell calls with every call of the page's own commands (on the event-loop thread).
#pragma once

#include <array>
#include <string_view>

#include "shell/app_handle.h"
#include "shell/invoke.h"

namespace tolmar {

enum class CommandRun { Task, AtOnce };

struct CommandEntry {
    std::string_view name;
    CommandRun run;
};

// The 13 commands, matched byte for byte.
inline constexpr std::array<CommandEntry, 13> command_table{{
    {"session_status", CommandRun::Task},
    {"create_account", CommandRun::Task},
    {"login", CommandRun::Task},
    {"logout", CommandRun::Task},
    {"referral_status", CommandRun::Task},
    {"list_servers", CommandRun::Task},
    {"connect_tunnel", CommandRun::Task},
    {"disconnect_tunnel", CommandRun::Task},
    {"tunnel_status", CommandRun::Task},
    {"tunnel_stats", CommandRun::Task},
    {"set_vpn_state", CommandRun::AtOnce},
    {"confirm_quit", CommandRun::AtOnce},
    {"vpn_diagnostics", CommandRun::AtOnce},
}};

// False for a name that is none of the 13 (the call is left untouched for the shell to reject). Otherwise the
// call is taken over: task commands go to the shell's worker pool and this returns at once; the other three run
// here and are answered before it returns. Arguments are read in the table's order, the injected state first;
// a missing or ill-typed one rejects the call with the shell's plain text and nothing is done.
bool dispatch_command(shell::AppHandle& app, shell::Invocation& call);

} // namespace tolmar
