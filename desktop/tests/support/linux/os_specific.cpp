/*
 * Gives the Linux answers to os_specific.h. Failures map to the OsError text of an errno code, and
 * a bad name part is a single non-UTF-8 byte. A missing credential store is judged only by whether
 * the D-Bus session variable is set.
 */
#include "support/os_specific.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/process.h"
#include "platform/system.h"

namespace tolmar::test {

std::string os_error_text(OsFailure failure) {
    switch (failure) {
    // Both cases surface as ENOENT on Linux, so they share one text.
    case OsFailure::missing_program:
    case OsFailure::missing_folder:
        return OsError::from_errno(ENOENT).text();
    case OsFailure::file_in_the_way:
        return OsError::from_errno(ENOTDIR).text();
    case OsFailure::folder_in_the_way:
        return OsError::from_errno(EISDIR).text();
    }
    // Reached only for a value outside the listed enumerators.
    return {};
}

std::filesystem::path path_not_unicode(std::string_view before, std::string_view after) {
    // On Linux a path keeps its narrow bytes as given, so the byte reaches the file name
    // unchanged.
    return std::filesystem::path(std::string(before) + "\xff" + std::string(after));
}

void set_environment_not_unicode(std::string_view name, std::string_view prefix, int kind) {
    const std::string value = std::string(prefix) + (kind == 0 ? "\xff" : "\xed\xa0\x80");
    ::setenv(std::string(name).c_str(), value.c_str(), 1);
}

std::optional<std::string> platform_credential_store_missing() {
    // Only checks that the address variable is set, not that the bus answers.
    if (!environment_variable("DBUS_SESSION_BUS_ADDRESS")) {
        return "no D-Bus session (run inside scripts/with-test-session)";
    }
    return std::nullopt;
}

} // namespace tolmar::test
