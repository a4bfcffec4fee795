/*
 * Implements the page's server and tunnel commands on the shared AppState. Connecting reads the
 * stored account number, authenticates it, checks the chosen id against a fresh server list, makes
 * a key pair, asks the relay for a peer and hands the built configuration to the tunnel manager.
 * The private key and the configuration text are wiped by a scope guard on every return path.
 * Disconnecting takes the tunnel down before telling the relay, and the status and stats commands
 * only read the manager.
 */
#include "commands/tunnel_commands.h"

#include "base/credentials.h"
#include "common/json_writer.h"
#include "tunnel/key_pair.h"
#include "tunnel/wireguard_config.h"

namespace tolmar {

namespace {

void wipe(std::string& secret) {
    secure_zero({reinterpret_cast<unsigned char*>(secret.data()), secret.size()});
}

// Wipes a secret text when the scope ends, whichever way it ends.
class WipeOnExit {
public:
    explicit WipeOnExit(std::string& secret) : secret_(secret) {}
    // The guard holds a reference, so the guarded string must outlive it; copying is deleted so
    // each string is wiped exactly once.
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;
    ~WipeOnExit() { wipe(secret_); }

private:
    std::string& secret_;
};

} // namespace

// The list is taken by value so the match can be moved out instead of copied; a later server with
// the same id is never reached.
std::optional<Server> take_server_by_id(std::vector<Server> servers, std::string_view wanted) {
    for (auto& server : servers) {
        if (server.id == wanted) {
            return std::move(server);
        }
    }
    return std::nullopt;
}

Result<std::string> list_servers(const AppState& state) {
    auto servers = state.relay.list_servers();
    if (!servers) {
        return fail(servers.error());
    }
    std::vector<std::string> entries;
    entries.reserve(servers->size());
    for (const auto& server : *servers) {
        entries.push_back(server.serialize());
    }
    return json_array(entries);
}

Result<std::string> connect_tunnel(AppState& state, std::string_view server_id, bool kill_switch,
                                   CredentialStore& store) {
    auto stored = load_account_number(store);
    if (!stored) {
        return fail(stored.error());
    }
    // The store was read but holds no number: nobody is signed in, which is reported as invalid
    // credentials.
    if (!*stored) {
        return fail(AppError::invalid_credentials());
    }
    auto auth = state.accounts.authenticate(**stored);
    if (!auth) {
        return fail(auth.error());
    }
    if (!auth->active) {
        return fail(AppError::account_inactive());
    }
    auto servers = state.relay.list_servers();
    if (!servers) {
        return fail(servers.error());
    }
    // A server removed since the page last listed them fails here, before any key is made or the
    // relay is asked to connect.
    auto server = take_server_by_id(std::move(*servers), server_id);
    if (!server) {
        return fail(AppError::service("selected server is no longer available"));
    }
    KeyPair keys = generate_key_pair();
    // Each guard is declared right after its secret exists, so every later early return still
    // wipes it; destruction runs in reverse, wiping the configuration before the key.
    WipeOnExit wipe_private_key(keys.private_key);
    auto peer = state.relay.connect(auth->account_id, keys.public_key, server_id);
    if (!peer) {
        return fail(peer.error());
    }
    std::string config = build_wireguard_config(keys.private_key, *peer);
    WipeOnExit wipe_config(config);
    ConnectionInfo info{std::string(server_id), server->name, keys.public_key, peer->assigned_ip, kill_switch};
    auto connected = state.tunnel.connect(config, std::move(info));
    if (!connected) {
        return fail(connected.error());
    }
    return state.tunnel.status().to_json();
}

Result<std::string> disconnect_tunnel(AppState& state) {
    // Copied first: the take-down clears the record.
    auto recorded = state.tunnel.current();
    if (auto down = state.tunnel.disconnect(); !down) {
        return fail(down.error());
    }
    if (recorded) {
        // The relay only learns the connection is over; whatever it answers, the tunnel is down.
        (void)state.relay.disconnect(recorded->client_public_key, recorded->server_id);
    }
    return state.tunnel.status().to_json();
}

std::string tunnel_status(const AppState& state) {
    return state.tunnel.status().to_json();
}

std::string tunnel_stats(const AppState& state) {
    return to_json(state.tunnel.stats());
}

} // namespace tolmar
