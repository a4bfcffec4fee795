// File operations with the care that a shared, world-writable data folder needs. Linux in platform/linux,
// Windows in platform/windows. None of them follows a symbolic link at the final component of the path.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/process.h" // OsError

namespace tolmar {

// Reads the whole file at `path`. Refuses (ELOOP-style error) a link at the path and anything that is not a
// regular file, without ever blocking on a FIFO or device.
[[nodiscard]] tl::expected<std::string, OsError> read_regular_file(const std::filesystem::path& path);

// Creates or truncates `path` and writes `data` whole. Never writes through a link: a link, a non-regular
// file, a file with more than one hard link or a file owned by another user at the path is removed and a new
// file created in its place. A created file gets the default permissions (0644 before the umask on Linux).
[[nodiscard]] tl::expected<void, OsError> write_file_no_follow(const std::filesystem::path& path,
                                                               std::string_view data);

// As write_file_no_follow, and the file that ends up at the path is owned by the calling user and readable
// and writable by it alone (Linux: mode 0600, set on create and again after every write; Windows: an access
// list of the user, Administrators and SYSTEM).
[[nodiscard]] tl::expected<void, OsError> write_private_file(const std::filesystem::path& path, std::string_view data);

// Creates the folder and its missing parents with default permissions.
[[nodiscard]] tl::expected<void, OsError> create_directories(const std::filesystem::path& path);

// Creates the folder and its missing parents so that every local user may create files in it but none may
// remove or replace another's (Linux: mode 1777, like /tmp, set on the folder this call creates; an existing
// folder keeps its permissions). On Windows the inherited rights do this.
[[nodiscard]] tl::expected<void, OsError> create_shared_directory(const std::filesystem::path& path);

// Removes a file (never what a link points at). A missing file is an error like any other.
[[nodiscard]] tl::expected<void, OsError> remove_file(const std::filesystem::path& path);

} // namespace tolmar
