/*
 * On Windows, names and values are turned into UTF-16 with to_wide_lossy and passed to the wide
 * environment calls; a null value deletes the variable.
 */
#include "platform/tests/support/environment.h"

#include <windows.h>

#include "platform/windows/win32.h"

namespace tolmar::test {

void set_environment_variable(std::string_view name, std::optional<std::string_view> value) {
    const std::wstring key = win32::to_wide_lossy(name);
    if (value) {
        ::SetEnvironmentVariableW(key.c_str(), win32::to_wide_lossy(*value).c_str());
    } else {
        ::SetEnvironmentVariableW(key.c_str(), nullptr);
    }
}

std::optional<std::string> get_environment_variable(std::string_view name) {
    const std::wstring key = win32::to_wide_lossy(name);
    const DWORD size = ::GetEnvironmentVariableW(key.c_str(), nullptr, 0);
    // A size of 0 means either unset or empty, and only ERROR_ENVVAR_NOT_FOUND counts as unset.
    if (size == 0) {
        return ::GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::nullopt : std::optional<std::string>("");
    }
    std::wstring value(size, L'\0');
    const DWORD length = ::GetEnvironmentVariableW(key.c_str(), value.data(), size);
    // The first size counts the terminating zero, while the returned length does not, so the
    // resize drops that zero. A length not below size makes the value empty.
    value.resize(length < size ? length : 0);
    return win32::from_wide(value);
}

} // namespace tolmar::test
