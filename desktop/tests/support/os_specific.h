// What differs between the OSes in the desktop tests: the texts of common failures, and names and environment
// values that are not valid Unicode.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolmar::test {

enum class OsFailure {
    missing_program,   // starting a program in a folder that does not exist
    missing_folder,    // opening a file in a folder that does not exist
    file_in_the_way,   // creating a folder where a file stands on the way
    folder_in_the_way, // writing a file where a folder stands
};

// What the platform layer reports for `failure` on this OS, as the OsError text "{message} (os error {code})"
// that error details carry.
[[nodiscard]] std::string os_error_text(OsFailure failure);

// How many kinds of text that is not valid Unicode this OS has for set_environment_not_unicode: on Linux a
// byte that is not UTF-8 and a surrogate encoded as UTF-8; on Windows an unpaired high and an unpaired low
// UTF-16 surrogate.
inline constexpr int not_unicode_kinds = 2;

// Sets the environment variable `name` to `prefix` followed by text of kind `kind` (0 or 1) that is not valid
// Unicode on this OS.
void set_environment_not_unicode(std::string_view name, std::string_view prefix, int kind = 0);

// Why this OS's own credential store cannot be reached from this test run, or none when it can (Linux: the
// Secret Service needs the D-Bus session of scripts/with-test-session).
[[nodiscard]] std::optional<std::string> platform_credential_store_missing();

// `before`, then a name part that is not valid Unicode on this OS (a byte that is not UTF-8 on Linux, an
// unpaired UTF-16 surrogate on Windows), then `after`; both are UTF-8.
[[nodiscard]] std::filesystem::path path_not_unicode(std::string_view before, std::string_view after);

} // namespace tolmar::test
