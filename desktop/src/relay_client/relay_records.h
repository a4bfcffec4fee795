// Records of the relay service's answers, read strictly from whole reply bodies (common/json_reader.h); a
// refused body gives none, which the client reports as "error decoding response body".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_reader.h"

namespace tolmar {

// A VPN server the relay offers.
struct Server {
    std::string id;
    std::string name;
    std::string country_code;
    std::string city;
    bool tor = false; // missing: false

    [[nodiscard]] static std::optional<Server> deserialize(std::string_view body);
    // {"id":..,"name":..,"country_code":..,"city":..,"tor":..}, compact.
    std::string serialize() const;
    static const JsonFields<Server>& json_fields();

    friend bool operator==(const Server&, const Server&) = default;
};

// The answer to the server-list request: the servers in the relay's order.
struct ServersResponse {
    std::vector<Server> servers;

    [[nodiscard]] static std::optional<ServersResponse> deserialize(std::string_view body);
    static const JsonFields<ServersResponse>& json_fields();
};

// The relay's peer configuration for one connection. Addresses and keys are not checked here.
struct PeerConfigDto {
    std::string server_public_key;
    std::string endpoint;
    std::string assigned_ip;
    std::string dns;
    std::vector<std::string> allowed_ips;
    std::int32_t persistent_keepalive = 0;
    std::int32_t mtu = 0;

    [[nodiscard]] static std::optional<PeerConfigDto> deserialize(std::string_view body);
    static const JsonFields<PeerConfigDto>& json_fields();

    friend bool operator==(const PeerConfigDto&, const PeerConfigDto&) = default;
};

} // namespace tolmar
