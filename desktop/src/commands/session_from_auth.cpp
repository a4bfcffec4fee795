/*
 * Merges a successful authentication with one status lookup into a session record; the lookup
 * contributes only the last payment time.
 */
#include "commands/session_from_auth.h"

namespace tolmar {

StatusResult session_from_auth(const AccountsClient& accounts, AuthResult auth) {
    auto status = accounts.account_status(auth.account_id);
    StatusResult session;
    session.account_id = std::move(auth.account_id);
    session.valid_until = std::move(auth.valid_until);
    session.active = auth.active;
    if (status) {
        session.last_payment_at = std::move(status->last_payment_at);
    }
    return session;
}

} // namespace tolmar
