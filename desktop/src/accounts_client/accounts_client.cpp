/*
 * Each public operation builds its path and optional JSON body, then calls exchange. exchange
 * sends one request, wipes the request body, turns a transport failure or the operation's refused
 * status into an error, and passes any other reply to read_json_reply. read_json_reply decodes a
 * 2xx body into the record. The HTTPS client is built once in the constructor and only read by the
 * const operations afterwards.
 */
#include "accounts_client/accounts_client.h"

#include "common/json_writer.h"
#include "common/text.h"
#include "platform/credential_store.h"

namespace tolmar {
namespace {

// No HTTP status is negative, so with this value the refused-status check never matches.
constexpr int no_refused_status = -1;

HttpClient build_http_client(HttpClientSettings settings) {
    auto http = HttpClient::build(std::move(settings));
    if (!http) {
        exit_on_http_client_build_failure(http.error());
    }
    return std::move(*http);
}

std::string account_number_body(std::string_view account_number) {
    return JsonObjectWriter().string("account_number", account_number).finish();
}

bool is_success(int status) {
    return status >= 200 && status <= 299;
}

// Wipes the string's bytes in place through secure_zero; the length stays the same.
void zero(std::string& text) {
    secure_zero(std::span(reinterpret_cast<unsigned char*>(text.data()), text.size()));
}

} // namespace

AccountsClient::AccountsClient(std::string base_url) : AccountsClient(std::move(base_url), HttpClientSettings{}) {}

AccountsClient::AccountsClient(std::string base_url, HttpClientSettings settings)
    : base_url_(std::move(base_url)), http_(build_http_client(std::move(settings))) {}

template <typename Record> Result<Record> AccountsClient::read_json_reply(HttpReply& reply) {
    if (is_success(reply.status)) {
        if (!reply.body) {
            return fail(AppError::service("malformed response: " + reply.body.error().text()));
        }
        auto record = Record::deserialize(*reply.body);
        // A created account's body holds the new account number.
        zero(*reply.body);
        // The body is wiped before the result is checked, so it is cleared whether or not decoding
        // succeeded.
        if (!record) {
            return fail(AppError::service("malformed response: " + HttpError::decode().text()));
        }
        return std::move(*record);
    }
    if (reply.status == 429) {
        return fail(AppError::service("too many attempts, please wait a moment"));
    }
    // Any other status becomes a service error that names it. For example, 500 gives "unexpected
    // status 500 Internal Server Error".
    return fail(AppError::service("unexpected status " + status_text(reply.status)));
}

template <typename Record>
Result<Record> AccountsClient::exchange(std::string method, std::string_view path, std::optional<std::string> body,
                                        int refused_status) const {
    HttpRequest request{std::move(method), base_url_ + std::string(path), std::move(body)};
    // Only a 2xx body is ever read; the refused status is never a 2xx one.
    auto reply = http_.send(request, is_success);
    if (request.json_body) {
        zero(*request.json_body); // it may hold the account number
    }
    if (!reply) {
        return fail(AppError::from_http_error(reply.error().text()));
    }
    // The refused status is checked before read_json_reply, so a 401 or 404 becomes
    // invalid_credentials instead of an unexpected-status service error.
    if (reply->status == refused_status) {
        return fail(AppError::invalid_credentials());
    }
    return read_json_reply<Record>(*reply);
}

Result<AuthResult> AccountsClient::authenticate(std::string_view account_number) const {
    return exchange<AuthResult>("POST", "/v1/accounts/authenticate", account_number_body(account_number), 401);
}

Result<StatusResult> AccountsClient::account_status(std::string_view account_id) const {
    return exchange<StatusResult>("GET", "/v1/accounts/" + std::string(account_id) + "/status", std::nullopt, 404);
}

Result<CreatedAccount> AccountsClient::create_account() const {
    return exchange<CreatedAccount>("POST", "/v1/accounts", std::nullopt, no_refused_status);
}

Result<ReferralStatus> AccountsClient::referral_status(std::string_view account_number) const {
    return exchange<ReferralStatus>("POST", "/v1/referrals/status", account_number_body(account_number), 401);
}

} // namespace tolmar
