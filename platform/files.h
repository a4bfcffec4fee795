// File operations with the care that a data folder shared by every local user needs. Linux in platform/linux,
// Windows in platform/windows. None of them follows a symbolic link at the final component of the path. The
// helper service's side of the folder is platform/service_folder.h.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/process.h" // OsError

namespace tolmar {

// Who can have written a file, judged from its owner and its access rights.
enum class FileWriter {
    // Only the system's service account: Linux, owned by root and writable by nobody else; Windows, owned by
    // SYSTEM or the Administrators group with write access for nobody else.
    service,
    // The calling user (when that is not the service account).
    self,
    // Anyone else, or a file others may write to.
    other,
};

struct FileContent {
    std::string data;
    FileWriter writer = FileWriter::other;
};

// Reads the whole file at `path`, with who can have written it. Refuses, without ever blocking on a FIFO or
// device: a link at the path (ELOOP), a folder (EISDIR), anything else that is not a regular file (EINVAL), a
// file with more than one link (EMLINK) and a file larger than `max_bytes` (EFBIG, found before reading).
[[nodiscard]] tl::expected<FileContent, OsError> read_regular_file(const std::filesystem::path& path,
                                                                   std::size_t max_bytes);

// Creates or truncates `path` and writes `data` whole. Never writes through a link. An existing regular file with
// a single link is written in place when it is the calling user's, or when the service account provides it for
// every local user to write (Linux: owned by root, writable by others). Anything else at the path (a link, a
// non-regular file, a file with more than one link, another user's file) is removed and a new file created in
// its place; when it cannot be removed the write fails, for another user's file with the text "owned by another
// user, cannot be replaced" and EPERM. A created file gets the default permissions (0644 before the umask on
// Linux).
[[nodiscard]] tl::expected<void, OsError> write_file_no_follow(const std::filesystem::path& path,
                                                               std::string_view data);

// As write_file_no_follow, and what is written can be read by the calling user and the service account alone: a
// file of the user's own is readable and writable by it alone (Linux: mode 0600, set on create and again after
// every write; Windows: an access list of the user, Administrators and SYSTEM); a file that the service account
// provides is written only when nobody but the service account may read it (Linux: no read permission for its
// group or others), and keeps its rights.
[[nodiscard]] tl::expected<void, OsError> write_private_file(const std::filesystem::path& path, std::string_view data);

// Creates the folder and its missing parents with default permissions.
[[nodiscard]] tl::expected<void, OsError> create_directories(const std::filesystem::path& path);

// Removes a file (never what a link points at). A missing file is an error like any other.
[[nodiscard]] tl::expected<void, OsError> remove_file(const std::filesystem::path& path);

// Makes the folder `path` (with its missing parents, mode 0755) when it is missing, and checks that no other
// user can rename, remove or replace it or anything on the way to it, nor remove or replace what this user puts
// in it: every folder on the way and the folder itself belong to the service account or this user, and one that
// others may write to keeps them from touching entries that are not theirs (Linux: the sticky bit; Windows: no
// right to delete what is in it). Fails with "another user could replace {entry}" (EPERM) otherwise.
[[nodiscard]] tl::expected<void, OsError> prepare_shared_folder(const std::filesystem::path& path);

// Makes the folder `path` this user's own, for it alone: made when missing (missing parents with default
// permissions, the folder itself Linux mode 0700, Windows a protected access list of this user, SYSTEM and the
// Administrators group), and checked as prepare_shared_folder checks the way to it; the folder itself must be a
// folder (no link) of this user's that nobody else may write to, and an existing one of this user's has the
// rights of others taken away. Another user's entry at the path fails with "another user could replace {entry}"
// (EPERM), which is_another_users_entry recognises: in the helper's data folder the helper service claims such an
// entry for the user whose id it is named by.
[[nodiscard]] tl::expected<void, OsError> prepare_own_folder(const std::filesystem::path& path);

// Writes `data` whole under a fresh name of its own beside `path`, then renames it to `path`, so that a reader
// sees the whole content or nothing. Replaces only a file of this user's own or nothing; another user's entry at
// the name fails with "owned by another user, cannot be replaced" (EPERM) and leaves nothing behind. A created
// file gets the default permissions (0644 before the umask on Linux).
[[nodiscard]] tl::expected<void, OsError> place_file(const std::filesystem::path& path, std::string_view data);

// Whether `error` is the refusal of an entry that belongs to another user ("owned by another user, cannot be
// replaced", or "another user could replace {entry}" from prepare_shared_folder and prepare_own_folder), which
// passes once that user or the service removes or claims it.
[[nodiscard]] bool is_another_users_entry(const OsError& error);

} // namespace tolmar
