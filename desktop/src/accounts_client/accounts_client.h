// The client of the accounts service: four operations, one HTTPS request each, answered with a record or an
// AppError (network_error, invalid_credentials or service_error). Holds only its base address and its own
// HTTPS client; the operations are const and may run on many threads at once. Never retries, caches nothing.
#pragma once

#include <string>
#include <string_view>

#include "accounts_client/account_records.h"
#include "base/http_client.h"
#include "base/result.h"

namespace tolmar {

class AccountsClient {
public:
    // Takes the base address over unchanged (it is parsed only when a request is made) and builds the client's
    // own HTTPS client. When that cannot be built, the process ends ("failed to build HTTP client: ...").
    explicit AccountsClient(std::string base_url);
    // The same with other HTTPS client settings (tests: their own test CA, a shorter deadline).
    AccountsClient(std::string base_url, HttpClientSettings settings);

    const std::string& base_url() const { return base_url_; }
    const HttpClient& http() const { return http_; }

    // POST /v1/accounts/authenticate {"account_number":...}; status 401: invalid_credentials.
    [[nodiscard]] Result<AuthResult> authenticate(std::string_view account_number) const;
    // GET /v1/accounts/{account_id}/status, the id inserted unchanged; status 404: invalid_credentials.
    [[nodiscard]] Result<StatusResult> account_status(std::string_view account_id) const;
    // POST /v1/accounts without a body.
    [[nodiscard]] Result<CreatedAccount> create_account() const;
    // POST /v1/referrals/status {"account_number":...}; status 401: invalid_credentials.
    [[nodiscard]] Result<ReferralStatus> referral_status(std::string_view account_number) const;

private:
    template <typename Record>
    Result<Record> exchange(std::string method, std::string_view path, std::optional<std::string> body,
                            int refused_status) const;
    template <typename Record> static Result<Record> read_json_reply(HttpReply& reply);

    std::string base_url_;
    HttpClient http_;
};

} // namespace tolmar
