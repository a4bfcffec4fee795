/*
 * Converts UTF-8 names and values to UTF-16 with win32::to_wide and calls SetEnvironmentVariableW.
 * A conversion or API failure aborts the test program, since these helpers have no error return.
 */
#include "support/environment.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <windows.h>

#include "platform/windows/win32.h"

namespace tolmar::test {
namespace {

std::wstring wide(std::string_view text) {
    auto out = win32::to_wide(text);
    if (!out) {
        std::fprintf(stderr, "test environment: not UTF-8: %.*s\n", static_cast<int>(text.size()), text.data());
        std::abort();
    }
    return *out;
}

void set_wide(std::string_view name, const wchar_t* value) {
    if (!::SetEnvironmentVariableW(wide(name).c_str(), value)) {
        std::fprintf(stderr, "SetEnvironmentVariableW failed: %lu\n", ::GetLastError());
        std::abort();
    }
}

} // namespace

void set_environment(std::string_view name, std::optional<std::string_view> value) {
    // A null value removes the variable. The temporary wide string lives until the call returns.
    set_wide(name, value ? wide(*value).c_str() : nullptr);
}

void set_environment_not_unicode(std::string_view name, std::string_view prefix, int kind) {
    // Appends one lone UTF-16 unit, a high surrogate for kind 0 and a low surrogate otherwise,
    // which no valid UTF-8 could produce.
    const std::wstring value = wide(prefix) + (kind == 0 ? L'\xD800' : L'\xDC00');
    set_wide(name, value.c_str());
}

} // namespace tolmar::test
