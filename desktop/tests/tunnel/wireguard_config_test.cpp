/*
 * Checks the exact text build_wireguard_config produces from a private key and a PeerConfigDto. A
 * fully filled peer renders the [Interface] lines, one blank line, then the [Peer] lines, in a
 * fixed order. The table cases start from that same peer and change a few fields. They show that
 * DNS is left out only when empty, that MTU and PersistentKeepalive are left out at zero or below,
 * and that AllowedIPs is always written. The last test shows values are inserted without trimming
 * or escaping and that lines end in bare LF.
 */
#include "tunnel/wireguard_config.h"

#include <gtest/gtest.h>

namespace tolmar {
namespace {

// The baseline with every optional field set, so each table case differs from the full rendering
// only by what its change touches.
PeerConfigDto full_peer() {
    PeerConfigDto peer;
    peer.server_public_key = "SERVERKEY=";
    peer.endpoint = "198.51.100.7:51820";
    peer.assigned_ip = "10.64.0.2/32";
    peer.dns = "10.64.0.1";
    peer.allowed_ips = {"0.0.0.0/0", "::/0"};
    peer.persistent_keepalive = 25;
    peer.mtu = 1420;
    return peer;
}

TEST(WireGuardConfig, renders_every_line_in_order) {
    EXPECT_EQ(build_wireguard_config("PRIVATE=", full_peer()), "[Interface]\n"
                                                               "PrivateKey = PRIVATE=\n"
                                                               "Address = 10.64.0.2/32\n"
                                                               "DNS = 10.64.0.1\n"
                                                               "MTU = 1420\n"
                                                               "\n"
                                                               "[Peer]\n"
                                                               "PublicKey = SERVERKEY=\n"
                                                               "Endpoint = 198.51.100.7:51820\n"
                                                               "AllowedIPs = 0.0.0.0/0, ::/0\n"
                                                               "PersistentKeepalive = 25\n");
}

TEST(WireGuardConfig, optional_lines_and_values_as_given) {
    struct Case {
        const char* name;
        void (*change)(PeerConfigDto&);
        std::string expected;
    };
    // Starts with the blank line that separates the sections and stops after Endpoint, because the
    // AllowedIPs and keepalive lines vary per case.
    const std::string peer_tail = "\n[Peer]\nPublicKey = SERVERKEY=\nEndpoint = 198.51.100.7:51820\n";
    const std::string head = "[Interface]\nPrivateKey = PRIVATE=\nAddress = 10.64.0.2/32\n";
    const Case cases[] = {
        {"no dns, no mtu", [](PeerConfigDto& p) { p.dns.clear(), p.mtu = 0; },
         head + peer_tail + "AllowedIPs = 0.0.0.0/0, ::/0\nPersistentKeepalive = 25\n"},
        {"blank dns kept", [](PeerConfigDto& p) { p.dns = " ", p.mtu = -1; },
         head + "DNS =  \n" + peer_tail + "AllowedIPs = 0.0.0.0/0, ::/0\nPersistentKeepalive = 25\n"},
        {"no keepalive", [](PeerConfigDto& p) { p.dns.clear(), p.mtu = 0, p.persistent_keepalive = 0; },
         head + peer_tail + "AllowedIPs = 0.0.0.0/0, ::/0\n"},
        {"negative keepalive, empty list",
         [](PeerConfigDto& p) { p.dns.clear(), p.mtu = 0, p.persistent_keepalive = -5, p.allowed_ips.clear(); },
         head + peer_tail + "AllowedIPs = \n"},
        {"one entry", [](PeerConfigDto& p) { p.dns.clear(), p.mtu = 0, p.allowed_ips = {"10.0.0.0/8"}; },
         head + peer_tail + "AllowedIPs = 10.0.0.0/8\nPersistentKeepalive = 25\n"},
    };
    for (const auto& c : cases) {
        // A fresh peer each turn keeps one case's changes out of the next.
        auto peer = full_peer();
        c.change(peer);
        // The case name labels which entry failed.
        EXPECT_EQ(build_wireguard_config("PRIVATE=", peer), c.expected) << c.name;
    }
}

TEST(WireGuardConfig, values_are_inserted_unchanged) {
    PeerConfigDto peer;
    peer.assigned_ip = " a\"b\\c ";
    peer.endpoint = "[2001:db8::1]:51820";
    // An empty private key still yields a "PrivateKey = " line, so that line is never optional.
    const auto text = build_wireguard_config("", peer);
    EXPECT_NE(text.find("\nAddress =  a\"b\\c \n"), std::string::npos);
    EXPECT_NE(text.find("\nPrivateKey = \n"), std::string::npos);
    EXPECT_NE(text.find("\nEndpoint = [2001:db8::1]:51820\n"), std::string::npos);
    // No carriage return anywhere: every line ends in a single LF.
    EXPECT_EQ(text.find('\r'), std::string::npos);
}

} // namespace
} // namespace tolmar
