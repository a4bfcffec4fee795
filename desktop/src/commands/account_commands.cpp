/*
 * Implements the page's account commands by chaining the credential-store helpers with the
 * accounts client held in AppState. Each command answers JSON text from the record serializers or
 * a literal null. Every command reads, writes or deletes the stored number, and unless noted
 * otherwise it returns the AppError of the first step that fails, unchanged.
 */
#include "commands/account_commands.h"

#include "base/account_number.h"
#include "base/credentials.h"
#include "commands/session_from_auth.h"
#include "common/json_writer.h"

namespace tolmar {

// The session is already JSON, so it is embedded raw as an object rather than quoted as a string.
std::string CreateAccountResult::serialize() const {
    return JsonObjectWriter().string("account_number", account_number).raw("session", session.serialize()).finish();
}

Result<std::string> session_status(const AppState& state, CredentialStore& store) {
    auto stored = load_account_number(store);
    if (!stored) {
        return fail(stored.error());
    }
    // No stored number is not an error: the page gets a JSON null and shows the signed-out state.
    if (!*stored) {
        return std::string("null");
    }
    auto auth = state.accounts.authenticate(**stored);
    if (!auth) {
        // Only a rejected number is forgotten; network or store failures keep it, so a later call
        // can try again.
        if (auth.error().kind() == AppError::Kind::InvalidCredentials) {
            // The service no longer knows the number: forget it. A failed delete changes nothing here.
            (void)delete_account_number(store);
            return std::string("null");
        }
        return fail(auth.error());
    }
    return session_from_auth(state.accounts, std::move(*auth)).serialize();
}

Result<std::string> create_account(const AppState& state, CredentialStore& store) {
    auto created = state.accounts.create_account();
    if (!created) {
        return fail(created.error());
    }
    // Stored before it is signed in, so a failure after this point never loses the new account.
    if (auto saved = save_account_number(created->account_number, store); !saved) {
        return fail(saved.error());
    }
    auto auth = state.accounts.authenticate(created->account_number);
    if (!auth) {
        return fail(auth.error());
    }
    CreateAccountResult result{created->account_number, session_from_auth(state.accounts, std::move(*auth))};
    return result.serialize();
}

Result<std::string> login(const AppState& state, std::string_view number, CredentialStore& store) {
    // The number is normalized before it reaches the service, so the service and the store both
    // see the same form; text that fails to normalize never reaches the service.
    auto normalized = normalize_account_number(number);
    if (!normalized) {
        return fail(AppError::invalid_account_number());
    }
    auto auth = state.accounts.authenticate(*normalized);
    if (!auth) {
        return fail(auth.error());
    }
    // The number is saved only after the service has accepted it, so a rejected number never
    // replaces the one already stored.
    if (auto saved = save_account_number(*normalized, store); !saved) {
        return fail(saved.error());
    }
    return session_from_auth(state.accounts, std::move(*auth)).serialize();
}

Result<std::string> logout(AppState& state, CredentialStore& store) {
    auto deleted = delete_account_number(store);
    // Signing out always takes the tunnel down, whatever the store did; its outcome is not the page's business.
    (void)state.tunnel.disconnect();
    // The store's error is reported only after the disconnect has been attempted.
    if (!deleted) {
        return fail(deleted.error());
    }
    return std::string("null");
}

Result<std::string> referral_status(const AppState& state, CredentialStore& store) {
    auto stored = load_account_number(store);
    if (!stored) {
        return fail(stored.error());
    }
    // Unlike session_status, a missing number here is an invalid-credentials error rather than
    // null.
    if (!*stored) {
        return fail(AppError::invalid_credentials());
    }
    auto referral = state.accounts.referral_status(**stored);
    if (!referral) {
        return fail(referral.error());
    }
    return referral->serialize();
}

} // namespace tolmar
