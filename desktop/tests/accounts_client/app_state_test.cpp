/*
 * Checks env_or_default, which returns an environment variable's value unless it is unset, empty
 * or not valid Unicode, in which case it returns the fallback. Also checks AppState::create, which
 * builds the accounts and relay clients from two such variables or from built-in https addresses.
 * Each ScopedVariable sets or clears a variable for the scope it lives in.
 */
#include "commands/app_state.h"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/tests/support/environment.h"
#include "support/os_specific.h"

namespace tolmar {
namespace {

using test::ScopedVariable;

constexpr const char* variable = "TOLMAR_TEST_ENV_OR_DEFAULT";

TEST(EnvOrDefault, table) {
    struct Case {
        std::optional<std::string_view> value; // none: unset
        const char* expected;
    };
    // Any non-empty value comes back byte for byte, blanks and padding included; only unset and
    // empty give the fallback.
    const Case cases[] = {
        {std::nullopt, "fallback"},
        {"", "fallback"},
        {" ", " "},
        {"https://x.example/", "https://x.example/"},
        {"  padded  ", "  padded  "},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
    };
    for (const auto& c : cases) {
        const ScopedVariable env(variable, c.value);
        EXPECT_EQ(env_or_default(variable, "fallback"), c.expected) << c.value.value_or("(unset)");
    }
    // Text that is not valid Unicode on this OS counts as unset.
    for (int kind = 0; kind < test::not_unicode_kinds; ++kind) {
        // The variable is cleared first, then set_environment_not_unicode writes "bad" in each
        // invalid form the OS support offers.
        const ScopedVariable env(variable, std::nullopt);
        test::set_environment_not_unicode(variable, "bad", kind);
        EXPECT_EQ(env_or_default(variable, "fallback"), "fallback") << kind;
    }
}

TEST(AppState, base_addresses_from_the_environment_or_built_in) {
    // Both built-in addresses use https and differ from each other.
    EXPECT_EQ(built_in_accounts_url.substr(0, 8), "https://");
    EXPECT_EQ(built_in_relay_url.substr(0, 8), "https://");
    EXPECT_NE(built_in_accounts_url, built_in_relay_url);
    {
        const ScopedVariable api("TOLMAR_API_BASE_URL", std::nullopt);
        const ScopedVariable relay("TOLMAR_RELAY_BASE_URL", std::nullopt);
        const auto state = AppState::create();
        EXPECT_EQ(state.accounts.base_url(), built_in_accounts_url);
        EXPECT_EQ(state.relay.base_url(), built_in_relay_url);
        // Clients from create use the default request timeout and no extra root certificates.
        EXPECT_EQ(state.accounts.http().settings().timeout, http_request_timeout);
        EXPECT_EQ(state.relay.http().settings().timeout, http_request_timeout);
        EXPECT_TRUE(state.accounts.http().settings().extra_roots_pem.empty());
        EXPECT_TRUE(state.relay.http().settings().extra_roots_pem.empty());
    }
    {
        const ScopedVariable api("TOLMAR_API_BASE_URL", "http://127.0.0.1:9/");
        // An empty relay variable falls back to the built-in address, while the API variable is
        // used exactly as given, trailing slash included.
        const ScopedVariable relay("TOLMAR_RELAY_BASE_URL", "");
        const auto state = AppState::create();
        EXPECT_EQ(state.accounts.base_url(), "http://127.0.0.1:9/");
        EXPECT_EQ(state.relay.base_url(), built_in_relay_url);
    }
}

} // namespace
} // namespace tolmar
