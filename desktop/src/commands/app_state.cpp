/*
 * Builds the application state, taking the accounts and relay service addresses from their
 * environment variables, or from the built-in addresses when a variable is unset or empty.
 */
#include "commands/app_state.h"

#include "platform/system.h"

namespace tolmar {

std::string env_or_default(std::string_view name, std::string_view fallback) {
    auto value = environment_variable(name);
    // An empty value counts as unset, so setting the variable to nothing keeps the built-in
    // address.
    if (!value || value->empty()) {
        return std::string(fallback);
    }
    return *value;
}

AppState::AppState(AccountsClient accounts_client, RelayClient relay_client)
    : accounts(std::move(accounts_client)), relay(std::move(relay_client)) {}

AppState AppState::create() {
    std::string accounts_url = env_or_default(accounts_url_variable, built_in_accounts_url);
    std::string relay_url = env_or_default(relay_url_variable, built_in_relay_url);
    AccountsClient accounts_client(std::move(accounts_url));
    RelayClient relay_client(std::move(relay_url));
    return AppState(std::move(accounts_client), std::move(relay_client));
}

} // namespace tolmar
