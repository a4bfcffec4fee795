#include "support/os_specific.h"

#include <cerrno>
#include <string>

#include "platform/process.h"

namespace tolmar::test {

std::string os_error_text(OsFailure failure) {
    switch (failure) {
    case OsFailure::missing_program:
    case OsFailure::missing_folder:
        return OsError::from_errno(ENOENT).text();
    case OsFailure::file_in_the_way:
        return OsError::from_errno(ENOTDIR).text();
    case OsFailure::folder_in_the_way:
        return OsError::from_errno(EISDIR).text();
    }
    return {};
}

std::filesystem::path path_not_unicode(std::string_view before, std::string_view after) {
    return std::filesystem::path(std::string(before) + "\xff" + std::string(after));
}

} // namespace tolmar::test
