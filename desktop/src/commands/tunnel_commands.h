// The page's server and tunnel commands. Each blocks its (worker) thread while the services, the credential
// store and the tunnel manager work, and answers compact JSON or the AppError of the failing step, unchanged.
// No state of their own: no server list, key pair or session is kept between calls.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "commands/app_state.h"
#include "platform/credential_store.h"
#include "relay_client/relay_records.h"

namespace tolmar {

// The first server whose id equals `wanted` byte for byte, or none.
[[nodiscard]] std::optional<Server> take_server_by_id(std::vector<Server> servers, std::string_view wanted);

// The relay's servers as a JSON array, in the relay's order.
[[nodiscard]] Result<std::string> list_servers(const AppState& state);
// Signs the stored account in, picks the server from a fresh list, asks the relay for a peer with a new key pair
// and brings the tunnel up; answers the TunnelStatus.
[[nodiscard]] Result<std::string> connect_tunnel(AppState& state, std::string_view server_id, bool kill_switch,
                                                 CredentialStore& store = platform_credential_store());
// Takes the tunnel down, then tells the relay (its outcome ignored) when a connection was recorded.
[[nodiscard]] Result<std::string> disconnect_tunnel(AppState& state);
[[nodiscard]] std::string tunnel_status(const AppState& state);
// The TunnelStats, or null.
[[nodiscard]] std::string tunnel_stats(const AppState& state);

} // namespace tolmar
