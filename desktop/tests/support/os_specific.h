// Test expectations that differ between the OSes: the texts of common failures, and names that are not valid
// Unicode.
#pragma once

#include <filesystem>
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

// `before`, then a name part that is not valid Unicode on this OS (a byte that is not UTF-8 on Linux, an
// unpaired UTF-16 surrogate on Windows), then `after`; both are UTF-8.
[[nodiscard]] std::filesystem::path path_not_unicode(std::string_view before, std::string_view after);

} // namespace tolmar::test
