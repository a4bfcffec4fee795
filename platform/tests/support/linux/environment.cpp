/*
 * On Linux the test environment helpers write the process environment with setenv and unsetenv and
 * read it back with getenv, treating values as raw bytes.
 */
#include "platform/tests/support/environment.h"

#include <cstdlib>

namespace tolmar::test {

void set_environment_variable(std::string_view name, std::optional<std::string_view> value) {
    const std::string key(name);
    // An overwrite flag of 1 replaces any existing value.
    if (value) {
        ::setenv(key.c_str(), std::string(*value).c_str(), 1);
    } else {
        ::unsetenv(key.c_str());
    }
}

std::optional<std::string> get_environment_variable(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

} // namespace tolmar::test
