// AppState: the desktop program's one application state, built once at start-up before the event loop runs and
// shared by reference with the command handlers until the process ends. Its service clients never change after
// construction and may be used from many threads at once; the state itself has no lock.
#pragma once

#include <string>
#include <string_view>

#include "accounts_client/accounts_client.h"
#include "relay_client/relay_client.h"
#include "tunnel/tunnel_manager.h"

namespace tolmar {

// Built-in service addresses, used when the environment does not name one.
inline constexpr std::string_view built_in_accounts_url = "https://api.tolmarvpn.app";
inline constexpr std::string_view built_in_relay_url = "https://relay.tolmarvpn.app";

inline constexpr std::string_view accounts_url_variable = "TOLMAR_API_BASE_URL";
inline constexpr std::string_view relay_url_variable = "TOLMAR_RELAY_BASE_URL";

// The value of the environment variable `name` when it is set, valid UTF-8 and not empty (unchanged, blanks
// included); otherwise a copy of `fallback`. Cannot fail.
std::string env_or_default(std::string_view name, std::string_view fallback);

struct AppState {
    // From ready clients (tests hand in clients pointed at their own servers).
    AppState(AccountsClient accounts_client, RelayClient relay_client);

    // Reads both base addresses from the environment (before building either client), then builds the accounts
    // client, then the relay client. A client that cannot be built ends the process.
    static AppState create();

    AccountsClient accounts;
    RelayClient relay;
    // Built last, with nothing recorded.
    TunnelManager tunnel;
};

} // namespace tolmar
