/*
 * Implements the relay client's three calls. Each call builds its address from base_url_ plus a
 * fixed path and, for the two POSTs, a JSON body with its keys in sorted order. It then sends one
 * request through the client's own HttpClient and turns a transport failure, the status code and
 * body decoding into an AppError result. Building the HttpClient happens in the constructor; when
 * that fails the process ends.
 */
#include "relay_client/relay_client.h"

#include <map>

#include "common/json_writer.h"
#include "common/text.h"

namespace tolmar {
namespace {

// A member initializer cannot return an error, so this helper either unwraps the built client or
// hands the failure to exit_on_http_client_build_failure.
HttpClient build_http_client(HttpClientSettings settings) {
    auto http = HttpClient::build(std::move(settings));
    if (!http) {
        exit_on_http_client_build_failure(http.error());
    }
    return std::move(*http);
}

// A compact object of string members in ascending byte order of their keys, whatever order they were given in.
std::string sorted_body(const std::map<std::string, std::string>& members) {
    // std::map iterates in ascending key order. connect's members, given as server_id,
    // client_public_key, account_id, are therefore written as account_id, client_public_key,
    // server_id.
    JsonObjectWriter out;
    for (const auto& [key, value] : members) {
        out.string(key, value);
    }
    return out.finish();
}

// The body of a reply whose status was accepted, decoded; the HTTPS client's text when it cannot be.
template <typename Record> Result<Record> decode_reply(const HttpReply& reply) {
    // There are two distinct failures. A body the transport could not deliver keeps the
    // transport's own text. A body Record::deserialize refuses reports HttpError::decode's text,
    // so it reads like the HTTPS client's decode error.
    if (!reply.body) {
        return fail(AppError::service(reply.body.error().text()));
    }
    auto record = Record::deserialize(*reply.body);
    if (!record) {
        return fail(AppError::service(HttpError::decode().text()));
    }
    return std::move(*record);
}

} // namespace

// Delegates with default-constructed HttpClientSettings.
RelayClient::RelayClient(std::string base_url) : RelayClient(std::move(base_url), HttpClientSettings{}) {}

RelayClient::RelayClient(std::string base_url, HttpClientSettings settings)
    : base_url_(std::move(base_url)), http_(build_http_client(std::move(settings))) {}

Result<std::vector<Server>> RelayClient::list_servers() const {
    // The predicate accepts exactly the 2xx range that the check below tests. A send failure
    // becomes from_http_error, while a bad status becomes a service error.
    const auto reply = http_.send(HttpRequest{"GET", base_url_ + "/v1/servers", std::nullopt},
                                  [](int status) { return status >= 200 && status <= 299; });
    if (!reply) {
        return fail(AppError::from_http_error(reply.error().text()));
    }
    if (reply->status < 200 || reply->status > 299) {
        // For example, a 503 reply gives "list servers: status " followed by status_text(503).
        return fail(AppError::service("list servers: status " + status_text(reply->status)));
    }
    auto response = decode_reply<ServersResponse>(*reply);
    if (!response) {
        return fail(std::move(response.error()));
    }
    // Only the servers vector leaves; its order is kept as the relay sent it.
    return std::move(response->servers);
}

Result<PeerConfigDto> RelayClient::connect(std::string_view account_id, std::string_view client_public_key,
                                           std::string_view server_id) const {
    const std::string body = sorted_body({
        {"server_id", std::string(server_id)},
        {"client_public_key", std::string(client_public_key)},
        {"account_id", std::string(account_id)},
    });
    const auto reply =
        http_.send(HttpRequest{"POST", base_url_ + "/v1/connect", body}, [](int status) { return status == 200; });
    if (!reply) {
        return fail(AppError::from_http_error(reply.error().text()));
    }
    // 404 and 403 are checked before the general test, so any other status, 201 included, becomes
    // "connect: status …".
    if (reply->status == 404) {
        return fail(AppError::service("server not found"));
    }
    if (reply->status == 403) {
        return fail(AppError::account_inactive());
    }
    if (reply->status != 200) {
        return fail(AppError::service("connect: status " + status_text(reply->status)));
    }
    return decode_reply<PeerConfigDto>(*reply);
}

Result<void> RelayClient::disconnect(std::string_view client_public_key, std::string_view server_id) const {
    const std::string body = sorted_body({
        {"server_id", std::string(server_id)},
        {"client_public_key", std::string(client_public_key)},
    });
    // The predicate accepts no status, so this reply's body is never read; success depends on the
    // status alone.
    const auto reply = http_.send(HttpRequest{"POST", base_url_ + "/v1/disconnect", body}, [](int) { return false; });
    if (!reply) {
        return fail(AppError::from_http_error(reply.error().text()));
    }
    if (reply->status != 204) {
        return fail(AppError::service("disconnect: status " + status_text(reply->status)));
    }
    return {};
}

} // namespace tolmar
