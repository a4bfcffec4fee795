// The six-line report the page shows for a failed connect: where the programs are and which services exist.
#pragma once

#include <string>

#include "tunnel/tunnel_context.h"

namespace tolmar {

// Lines "exe: ", "resource_dir: ", "helper: ", "wireguard: ", "helper_service (TolmarHelper): ",
// "tunnel_service (WireGuardTunnel$tolmar): " with their values, joined by line feeds, no final line feed.
// Never fails. Blocks while its two `sc` queries run (the dispatcher calls it on the event-loop thread).
[[nodiscard]] std::string vpn_diagnostics(const TunnelContext& context = {});

} // namespace tolmar
