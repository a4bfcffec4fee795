// The process environment in tests, on every OS: values are UTF-8 text, as platform/system.h reads them
// (environment_variable). Changing the environment races with other threads that read it: call these only
// while the test runs alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolmar::test {

// Sets `name` to `value`, or removes it when `value` is none.
void set_environment(std::string_view name, std::optional<std::string_view> value);

// How many kinds of text that is not valid Unicode this OS has for set_environment_not_unicode: on Linux a
// byte that is not UTF-8 and a surrogate encoded as UTF-8; on Windows an unpaired high and an unpaired low
// UTF-16 surrogate.
inline constexpr int not_unicode_kinds = 2;

// Sets `name` to `prefix` followed by text of kind `kind` (0 or 1) that is not valid Unicode on this OS.
void set_environment_not_unicode(std::string_view name, std::string_view prefix, int kind = 0);

// Sets or removes an environment variable for one scope and puts the old value back at its end.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string_view> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

} // namespace tolmar::test
