// The page's account commands. Each blocks its (worker) thread while the credential store and the accounts
// service work, and answers compact JSON or the AppError of the failing step, unchanged. Nothing is kept between
// calls: the account number lives only in the credential store.
#pragma once

#include <string>
#include <string_view>

#include "accounts_client/account_records.h"
#include "base/result.h"
#include "commands/app_state.h"
#include "platform/credential_store.h"

namespace tolmar {

// The answer of create_account: the number exactly as issued and the new account's session.
struct CreateAccountResult {
    std::string account_number;
    StatusResult session;

    // {"account_number":..,"session":{..}}, compact.
    std::string serialize() const;
};

// The stored account's session (StatusResult), or null when nothing is stored or the service no longer accepts
// the number (which is then deleted).
[[nodiscard]] Result<std::string> session_status(const AppState& state,
                                                 CredentialStore& store = platform_credential_store());
// Creates an account, stores its number, then signs it in.
[[nodiscard]] Result<std::string> create_account(const AppState& state,
                                                 CredentialStore& store = platform_credential_store());
// Signs in with a typed number (blanks and hyphen-minus signs dropped) and stores the normalized number.
[[nodiscard]] Result<std::string> login(const AppState& state, std::string_view number,
                                        CredentialStore& store = platform_credential_store());
// Deletes the stored number and always takes the tunnel down; answers null once both are done.
[[nodiscard]] Result<std::string> logout(AppState& state, CredentialStore& store = platform_credential_store());
// The stored account's ReferralStatus.
[[nodiscard]] Result<std::string> referral_status(const AppState& state,
                                                  CredentialStore& store = platform_credential_store());

} // namespace tolmar
