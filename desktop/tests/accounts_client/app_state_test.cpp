#include "commands/app_state.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace tolmar {
namespace {

// Sets or clears an environment variable for one test and puts the old value back afterwards.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

constexpr const char* variable = "TOLMAR_TEST_ENV_OR_DEFAULT";

TEST(EnvOrDefault, table) {
    struct Case {
        const char* value; // nullptr: unset
        const char* expected;
    };
    const Case cases[] = {
        {nullptr, "fallback"},
        {"", "fallback"},
        {" ", " "},
        {"https://x.example/", "https://x.example/"},
        {"  padded  ", "  padded  "},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"bad\xFF", "fallback"},
        {"\xED\xA0\x80", "fallback"}, // a surrogate encoded as UTF-8
    };
    for (const auto& c : cases) {
        const ScopedEnv env(variable, c.value);
        EXPECT_EQ(env_or_default(variable, "fallback"), c.expected) << (c.value ? c.value : "(unset)");
    }
}

TEST(AppState, base_addresses_from_the_environment_or_built_in) {
    EXPECT_EQ(built_in_accounts_url.substr(0, 8), "https://");
    EXPECT_EQ(built_in_relay_url.substr(0, 8), "https://");
    EXPECT_NE(built_in_accounts_url, built_in_relay_url);
    {
        const ScopedEnv api("TOLMAR_API_BASE_URL", nullptr);
        const ScopedEnv relay("TOLMAR_RELAY_BASE_URL", nullptr);
        const auto state = AppState::create();
        EXPECT_EQ(state.accounts.base_url(), built_in_accounts_url);
        EXPECT_EQ(state.relay.base_url(), built_in_relay_url);
        EXPECT_EQ(state.accounts.http().settings().timeout, http_request_timeout);
        EXPECT_EQ(state.relay.http().settings().timeout, http_request_timeout);
        EXPECT_TRUE(state.accounts.http().settings().extra_roots_pem.empty());
        EXPECT_TRUE(state.relay.http().settings().extra_roots_pem.empty());
    }
    {
        const ScopedEnv api("TOLMAR_API_BASE_URL", "http://127.0.0.1:9/");
        const ScopedEnv relay("TOLMAR_RELAY_BASE_URL", "");
        const auto state = AppState::create();
        EXPECT_EQ(state.accounts.base_url(), "http://127.0.0.1:9/");
        EXPECT_EQ(state.relay.base_url(), built_in_relay_url);
    }
}

} // namespace
} // namespace tolmar
