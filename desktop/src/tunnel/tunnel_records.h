// The records that leave the tunnel manager: the recorded connection, the status and the traffic counters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tolmar {

// One connection as the connect command made it. The kill switch is only recorded and reported.
struct ConnectionInfo {
    std::string server_id;
    std::string server_name;
    std::string client_public_key; // 44 characters of Base64
    std::string assigned_ip;
    bool kill_switch = false;

    friend bool operator==(const ConnectionInfo&, const ConnectionInfo&) = default;
};

// What the tunnel commands answer: the recorded connection, or not connected with the texts absent.
struct TunnelStatus {
    bool connected = false;
    std::optional<std::string> server_id;
    std::optional<std::string> server_name;
    std::optional<std::string> assigned_ip;
    bool kill_switch = false;

    // Compact JSON with all five keys in field order; an absent text is null.
    [[nodiscard]] std::string to_json() const;

    friend bool operator==(const TunnelStatus&, const TunnelStatus&) = default;
};

// The tunnel adapter's cumulative byte counters.
struct TunnelStats {
    std::uint64_t rx_bytes = 0;
    std::uint64_t tx_bytes = 0;

    // Compact JSON {"rx_bytes":…,"tx_bytes":…}.
    [[nodiscard]] std::string to_json() const;

    friend bool operator==(const TunnelStats&, const TunnelStats&) = default;
};

// The JSON form of an optional TunnelStats: null when absent.
[[nodiscard]] std::string to_json(const std::optional<TunnelStats>& stats);

} // namespace tolmar
