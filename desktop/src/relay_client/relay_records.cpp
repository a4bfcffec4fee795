/*
 * Supplies the field tables that read_json uses to decode the relay records, and Server's writer.
 * Each json_fields returns a function-local static table that is built on its first call. Every
 * deserialize passes the whole body to read_json with its type's table. Server::serialize writes
 * its members directly rather than through the table.
 */
#include "relay_client/relay_records.h"

#include "common/json_writer.h"

namespace tolmar {

const JsonFields<Server>& Server::json_fields() {
    // A function-local static, so C++ builds it once and thread-safely on first use, and later
    // calls share it.
    static const JsonFields<Server> fields{
        json_field("id", &Server::id),
        json_field("name", &Server::name),
        json_field("country_code", &Server::country_code),
        json_field("city", &Server::city),
        json_field("tor", &Server::tor, JsonPresence::defaulted),
    };
    return fields;
}

std::optional<Server> Server::deserialize(std::string_view body) {
    return read_json<Server>(body);
}

std::string Server::serialize() const {
    JsonObjectWriter out;
    // Keys are written in the same order as the table above, with tor written last as a JSON
    // boolean.
    out.string("id", id).string("name", name).string("country_code", country_code).string("city", city);
    out.boolean("tor", tor);
    return out.finish();
}

const JsonFields<ServersResponse>& ServersResponse::json_fields() {
    static const JsonFields<ServersResponse> fields{
        json_field("servers", &ServersResponse::servers),
    };
    return fields;
}

std::optional<ServersResponse> ServersResponse::deserialize(std::string_view body) {
    return read_json<ServersResponse>(body);
}

const JsonFields<PeerConfigDto>& PeerConfigDto::json_fields() {
    // Keepalive and MTU are read as 32-bit integers; no range check is made here, so 0 or a
    // negative value passes through.
    static const JsonFields<PeerConfigDto> fields{
        json_field("server_public_key", &PeerConfigDto::server_public_key),
        json_field("endpoint", &PeerConfigDto::endpoint),
        json_field("assigned_ip", &PeerConfigDto::assigned_ip),
        json_field("dns", &PeerConfigDto::dns),
        json_field("allowed_ips", &PeerConfigDto::allowed_ips),
        json_field("persistent_keepalive", &PeerConfigDto::persistent_keepalive),
        json_field("mtu", &PeerConfigDto::mtu),
    };
    return fields;
}

std::optional<PeerConfigDto> PeerConfigDto::deserialize(std::string_view body) {
    return read_json<PeerConfigDto>(body);
}

} // namespace tolmar
