// Turning a successful authentication into the session the page is shown.
#pragma once

#include "accounts_client/accounts_client.h"

namespace tolmar {

// Asks for the account's status and returns the AuthResult's account_id, valid_until and active with only the
// status reply's last_payment_at (absent when that request fails in any way; the failure is dropped). Never
// fails. Blocks for one request; any thread.
StatusResult session_from_auth(const AccountsClient& accounts, AuthResult auth);

} // namespace tolmar
