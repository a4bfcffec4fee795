// The client of the relay service: three operations, one HTTPS request each. Holds only its base address and
// its own HTTPS client; the operations are const and may run on many threads at once. Never retries, caches
// nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/http_client.h"
#include "base/result.h"
#include "relay_client/relay_records.h"

namespace tolmar {

class RelayClient {
public:
    // Takes the base address over unchanged and builds the client's own HTTPS client; when that cannot be built,
    // the process ends ("failed to build HTTP client: ...").
    explicit RelayClient(std::string base_url);
    // The same with other HTTPS client settings (tests: their own test CA, a shorter deadline).
    RelayClient(std::string base_url, HttpClientSettings settings);

    const std::string& base_url() const { return base_url_; }
    const HttpClient& http() const { return http_; }

    // GET /v1/servers: the servers in the relay's order. Any 2xx is read; another status is
    // "list servers: status {}".
    [[nodiscard]] Result<std::vector<Server>> list_servers() const;
    // POST /v1/connect {"account_id","client_public_key","server_id"}: only 200 is read; 404 is
    // "server not found", 403 account_inactive, anything else "connect: status {}".
    [[nodiscard]] Result<PeerConfigDto> connect(std::string_view account_id, std::string_view client_public_key,
                                                std::string_view server_id) const;
    // POST /v1/disconnect {"client_public_key","server_id"}: 204 is success, anything else
    // "disconnect: status {}". The reply's body is never read.
    [[nodiscard]] Result<void> disconnect(std::string_view client_public_key, std::string_view server_id) const;

private:
    std::string base_url_;
    HttpClient http_;
};

} // namespace tolmar
