// Records of the accounts service's answers. Each reads from a whole reply body with the strict reader of
// common/json_reader.h (object or array form, unknown members skipped); a refused body gives none, which the
// client reports as "error decoding response body".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_reader.h"

namespace tolmar {

// The answer to authenticating an account number.
struct AuthResult {
    std::string account_id;
    std::string valid_until; // a time stamp, passed through as text
    bool active = false;

    [[nodiscard]] static std::optional<AuthResult> deserialize(std::string_view body);
    static const JsonFields<AuthResult>& json_fields();

    friend bool operator==(const AuthResult&, const AuthResult&) = default;
};

// An account's status; also what the page is answered for a session.
struct StatusResult {
    std::string account_id;
    std::string valid_until;
    bool active = false;
    std::optional<std::string> last_payment_at; // missing or null: absent

    [[nodiscard]] static std::optional<StatusResult> deserialize(std::string_view body);
    // {"account_id":..,"valid_until":..,"active":..,"last_payment_at":..|null}, compact.
    std::string serialize() const;
    static const JsonFields<StatusResult>& json_fields();

    friend bool operator==(const StatusResult&, const StatusResult&) = default;
};

// The answer to creating an account. The account number is a secret: never log it.
struct CreatedAccount {
    std::string account_number;
    std::string valid_until;

    [[nodiscard]] static std::optional<CreatedAccount> deserialize(std::string_view body);
    static const JsonFields<CreatedAccount>& json_fields();

    friend bool operator==(const CreatedAccount&, const CreatedAccount&) = default;
};

struct ReferralStatus {
    std::string referral_code;
    std::int64_t redemptions = 0;
    std::vector<std::string> rewards; // missing: empty

    [[nodiscard]] static std::optional<ReferralStatus> deserialize(std::string_view body);
    // {"referral_code":..,"redemptions":..,"rewards":[..]}, compact.
    std::string serialize() const;
    static const JsonFields<ReferralStatus>& json_fields();

    friend bool operator==(const ReferralStatus&, const ReferralStatus&) = default;
};

} // namespace tolmar
