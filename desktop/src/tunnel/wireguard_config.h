// The WireGuard configuration text of one connection: the content of tolmar.conf.
#pragma once

#include <string>
#include <string_view>

#include "relay_client/relay_records.h"

namespace tolmar {

// The [Interface] and [Peer] sections for `private_key` and the relay's peer configuration, lines ended by a
// line feed. Values go in exactly as the relay sent them; DNS only when not empty, MTU and PersistentKeepalive
// only when above 0. Accepts every input.
[[nodiscard]] std::string build_wireguard_config(std::string_view private_key, const PeerConfigDto& peer);

} // namespace tolmar
