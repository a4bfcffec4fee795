/*
 * Routes each page command named in command_table. Task commands are moved onto the shell's worker
 * pool, where run_task fetches the injected AppState, reads the named arguments, calls the
 * matching command function and turns its Result into a resolve or a reject. The three immediate
 * commands run on the calling event-loop thread. Successes answer compact JSON and command
 * failures a serialized AppError, while state and argument lookup failures reject with the shell's
 * plain text.
 */
#include "lib/dispatcher.h"

#include <algorithm>
#include <memory>

#include "commands/account_commands.h"
#include "commands/app_state.h"
#include "commands/tunnel_commands.h"
#include "commands/vpn_flag.h"
#include "common/json_writer.h"
#include "lib/window.h"
#include "tunnel/diagnostics.h"

namespace tolmar {

namespace {

using shell::Invocation;

// Success resolves with the command's JSON text unchanged; failure rejects with the serialized
// AppError, whereas state and argument failures elsewhere use reject_text.
void answer(Invocation& call, const Result<std::string>& result) {
    if (result) {
        call.responder.resolve(*result);
    } else {
        call.responder.reject(result.error().serialize());
    }
}

// Runs on a worker thread: reads the injected state and the arguments, then does the work.
void run_task(const shell::StateRegistry& registry, Invocation& call) {
    // The state is looked up before any argument, so a missing state rejects the call even when
    // its arguments are also bad.
    auto state = shell::state_arg<AppState>(registry, call, "state");
    if (!state) {
        call.responder.reject_text(state.error());
        return;
    }
    AppState& app_state = **state;
    const std::string& name = call.command;
    // Every Task entry of command_table needs a branch in this chain: a name with no branch
    // returns without resolving or rejecting the call.
    if (name == "session_status") {
        answer(call, session_status(app_state));
    } else if (name == "create_account") {
        answer(call, create_account(app_state));
    } else if (name == "login") {
        auto number = shell::string_arg(call, "number");
        if (!number) {
            call.responder.reject_text(number.error());
            return;
        }
        answer(call, login(app_state, *number));
    } else if (name == "logout") {
        answer(call, logout(app_state));
    } else if (name == "referral_status") {
        answer(call, referral_status(app_state));
    } else if (name == "list_servers") {
        answer(call, list_servers(app_state));
    } else if (name == "connect_tunnel") {
        auto server_id = shell::string_arg(call, "serverId");
        if (!server_id) {
            call.responder.reject_text(server_id.error());
            return;
        }
        auto kill_switch = shell::bool_arg(call, "killSwitch");
        if (!kill_switch) {
            call.responder.reject_text(kill_switch.error());
            return;
        }
        answer(call, connect_tunnel(app_state, *server_id, *kill_switch));
    } else if (name == "disconnect_tunnel") {
        answer(call, disconnect_tunnel(app_state));
    } else if (name == "tunnel_status") {
        // Status and stats cannot fail, so they resolve directly instead of going through answer.
        call.responder.resolve(tunnel_status(app_state));
    } else if (name == "tunnel_stats") {
        call.responder.resolve(tunnel_stats(app_state));
    }
}

void set_vpn_state(shell::AppHandle& app, Invocation& call) {
    auto flag = shell::state_arg<VpnFlag>(app.state(), call, "flag");
    if (!flag) {
        call.responder.reject_text(flag.error());
        return;
    }
    auto connected = shell::bool_arg(call, "connected");
    if (!connected) {
        call.responder.reject_text(connected.error());
        return;
    }
    (*flag)->store(*connected);
    // Resolves with the JSON text null; the command returns no value.
    call.responder.resolve("null");
}

void confirm_quit_command(shell::AppHandle& app, Invocation& call) {
    auto state = shell::state_arg<AppState>(app.state(), call, "state");
    if (!state) {
        call.responder.reject_text(state.error());
        return;
    }
    confirm_quit(app, **state);
    call.responder.resolve("null");
}

} // namespace

bool dispatch_command(shell::AppHandle& app, Invocation& call) {
    auto entry = std::find_if(command_table.begin(), command_table.end(),
                              [&](const CommandEntry& e) { return e.name == call.command; });
    if (entry == command_table.end()) {
        return false;
    }
    // The Invocation is moved into a shared_ptr so the copyable task can own it after this frame
    // returns; app is captured by reference, so the handle must stay alive until the task runs.
    if (entry->run == CommandRun::Task) {
        // The task owns the call; nobody waits for it or keeps a handle to it.
        auto owned = std::make_shared<Invocation>(std::move(call));
        app.spawn_task([&app, owned] { run_task(app.state(), *owned); });
        return true;
    }
    if (call.command == "set_vpn_state") {
        set_vpn_state(app, call);
    } else if (call.command == "confirm_quit") {
        confirm_quit_command(app, call);
    } else {
        // Reached only for vpn_diagnostics, the last AtOnce entry; its text is quoted as a JSON
        // string before resolving.
        call.responder.resolve(json_string(vpn_diagnostics()));
    }
    return true;
}

} // namespace tolmar
