/*
 * Sets and removes variables with POSIX setenv, which overwrites, and unsetenv.
 */
#include "support/environment.h"

#include <cstdlib>
#include <string>

namespace tolmar::test {

void set_environment(std::string_view name, std::optional<std::string_view> value) {
    // The copies give the C calls the NUL-terminated strings that string_view cannot promise.
    const std::string key(name);
    if (value) {
        ::setenv(key.c_str(), std::string(*value).c_str(), 1);
    } else {
        ::unsetenv(key.c_str());
    }
}

void set_environment_not_unicode(std::string_view name, std::string_view prefix, int kind) {
    set_environment(name, std::string(prefix) + (kind == 0 ? "\xff" : "\xed\xa0\x80"));
}

} // namespace tolmar::test
