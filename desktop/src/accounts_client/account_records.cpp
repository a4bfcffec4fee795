/*
 * Ties each accounts-service record to the JSON reader, and writes the two records that are passed
 * on as JSON. Each json_fields builds its member table once, in a function-local static, and
 * returns that same table on every call. Each deserialize hands the whole body to read_json for
 * its record type.
 */
#include "accounts_client/account_records.h"

#include "common/json_writer.h"

namespace tolmar {

const JsonFields<AuthResult>& AuthResult::json_fields() {
    static const JsonFields<AuthResult> fields{
        json_field("account_id", &AuthResult::account_id),
        json_field("valid_until", &AuthResult::valid_until),
        json_field("active", &AuthResult::active),
    };
    return fields;
}

std::optional<AuthResult> AuthResult::deserialize(std::string_view body) {
    return read_json<AuthResult>(body);
}

const JsonFields<StatusResult>& StatusResult::json_fields() {
    static const JsonFields<StatusResult> fields{
        json_field("account_id", &StatusResult::account_id),
        json_field("valid_until", &StatusResult::valid_until),
        json_field("active", &StatusResult::active),
        json_field("last_payment_at", &StatusResult::last_payment_at, JsonPresence::defaulted),
    };
    return fields;
}

std::optional<StatusResult> StatusResult::deserialize(std::string_view body) {
    return read_json<StatusResult>(body);
}

std::string StatusResult::serialize() const {
    JsonObjectWriter out;
    out.string("account_id", account_id).string("valid_until", valid_until).boolean("active", active);
    // Absence is written as an explicit null, not by leaving the member out, so the output always
    // has all four members.
    if (last_payment_at) {
        out.string("last_payment_at", *last_payment_at);
    } else {
        out.null("last_payment_at");
    }
    return out.finish();
}

const JsonFields<CreatedAccount>& CreatedAccount::json_fields() {
    static const JsonFields<CreatedAccount> fields{
        json_field("account_number", &CreatedAccount::account_number),
        json_field("valid_until", &CreatedAccount::valid_until),
    };
    return fields;
}

std::optional<CreatedAccount> CreatedAccount::deserialize(std::string_view body) {
    return read_json<CreatedAccount>(body);
}

const JsonFields<ReferralStatus>& ReferralStatus::json_fields() {
    static const JsonFields<ReferralStatus> fields{
        json_field("referral_code", &ReferralStatus::referral_code),
        json_field("redemptions", &ReferralStatus::redemptions),
        json_field("rewards", &ReferralStatus::rewards, JsonPresence::defaulted),
    };
    return fields;
}

std::optional<ReferralStatus> ReferralStatus::deserialize(std::string_view body) {
    return read_json<ReferralStatus>(body);
}

std::string ReferralStatus::serialize() const {
    // json_array joins its elements as raw JSON text, so each reward is first encoded as a quoted,
    // escaped string. With no rewards, the member becomes [].
    std::vector<std::string> codes;
    codes.reserve(rewards.size());
    for (const auto& reward : rewards) {
        codes.push_back(json_string(reward));
    }
    JsonObjectWriter out;
    out.string("referral_code", referral_code).integer("redemptions", redemptions).raw("rewards", json_array(codes));
    return out.finish();
}

} // namespace tolmar
