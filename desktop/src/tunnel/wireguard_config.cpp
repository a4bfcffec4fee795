/*
 * Builds the WireGuard configuration text line by line into one string, each value copied
 * unchecked after "key = ".
 */
#include "tunnel/wireguard_config.h"

namespace tolmar {
namespace {

void line(std::string& out, std::string_view key, std::string_view value) {
    out += key;
    out += " = ";
    out += value;
    out += '\n';
}

} // namespace

std::string build_wireguard_config(std::string_view private_key, const PeerConfigDto& peer) {
    std::string out = "[Interface]\n";
    line(out, "PrivateKey", private_key);
    line(out, "Address", peer.assigned_ip);
    if (!peer.dns.empty()) {
        line(out, "DNS", peer.dns);
    }
    if (peer.mtu > 0) {
        line(out, "MTU", std::to_string(peer.mtu));
    }
    // A blank line separates the two sections.
    out += "\n[Peer]\n";
    line(out, "PublicKey", peer.server_public_key);
    line(out, "Endpoint", peer.endpoint);
    // The relay's list is joined with ", " into one AllowedIPs line; with an empty list the line
    // is written as "AllowedIPs = " with nothing after it.
    std::string allowed;
    for (std::size_t i = 0; i < peer.allowed_ips.size(); ++i) {
        if (i > 0) {
            allowed += ", ";
        }
        allowed += peer.allowed_ips[i];
    }
    line(out, "AllowedIPs", allowed);
    if (peer.persistent_keepalive > 0) {
        line(out, "PersistentKeepalive", std::to_string(peer.persistent_keepalive));
    }
    return out;
}

} // namespace tolmar
