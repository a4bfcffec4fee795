#include "support/os_specific.h"

#include <windows.h>

#include "platform/windows/win32.h"

namespace tolmar::test {

std::string os_error_text(OsFailure failure) {
    switch (failure) {
    case OsFailure::missing_program:
    case OsFailure::missing_folder:
        return win32::os_error(ERROR_PATH_NOT_FOUND).text();
    case OsFailure::file_in_the_way:
        // CreateDirectoryW on the file's own path, the first folder of the way that is missing.
        return win32::os_error(ERROR_ALREADY_EXISTS).text();
    case OsFailure::folder_in_the_way:
        return win32::os_error(ERROR_ACCESS_DENIED).text();
    }
    return {};
}

std::filesystem::path path_not_unicode(std::string_view before, std::string_view after) {
    return std::filesystem::path(*win32::to_wide(before) + L'\xD800' + *win32::to_wide(after));
}

void set_environment_not_unicode(std::string_view name, std::string_view prefix, int kind) {
    const std::wstring value = *win32::to_wide(prefix) + (kind == 0 ? L'\xD800' : L'\xDC00');
    ::SetEnvironmentVariableW(win32::to_wide_lossy(name).c_str(), value.c_str());
}

std::optional<std::string> platform_credential_store_missing() {
    return std::nullopt; // the user's credentials are always there
}

} // namespace tolmar::test
