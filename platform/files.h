// File operations with the care that a data folder shared by every local user needs. Linux in platform/linux,
// Windows in platform/windows. None of them follows a symbolic link at the final component of the path.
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

// What every local user may do with a file that a ServiceFolder provides; the service itself reads and writes.
enum class SharedAccess {
    write_only, // write, never read: requests and the tunnel configuration (Linux: mode 0622)
    read_only,  // read, never write: answers (Linux: mode 0644)
};

// The folder a privileged service keeps for every local user (the helper's data folder), opened once: every
// operation works on names inside the folder that was opened, so whatever is renamed, replaced or linked in its
// place later changes nothing. Move-only; holds a directory descriptor (Windows: a directory handle).
class ServiceFolder {
public:
    // Makes `path` a folder of this process's user and opens it. Creates it (and missing parents, mode 0755, only
    // inside folders already found safe) when missing. A
    // folder, link or file at the path that belongs to another user, or that is not a folder, is moved aside
    // (renamed to "<name>.moved-<random hex>") and a new folder made. The folder then gives nobody else the right
    // to create, remove or rename entries in it (Linux: mode 0755). Fails when another user could rename or
    // replace the folder or one above it (Linux: a folder or link on the way that belongs to neither root nor this
    // user, or a folder others may write to that lacks the sticky bit), or when it cannot be made or opened.
    [[nodiscard]] static tl::expected<ServiceFolder, OsError> open(const std::filesystem::path& path);

    ServiceFolder(ServiceFolder&&) noexcept;
    ServiceFolder& operator=(ServiceFolder&&) noexcept;
    ~ServiceFolder();

    // The path the folder was opened at.
    [[nodiscard]] const std::filesystem::path& path() const;
    // Whether `path` names this very folder now.
    [[nodiscard]] bool is_at(const std::filesystem::path& path) const;

    // Makes `name` a regular file of this process's user with `access` for every local user. A file of its own
    // keeps its content; anything else at the name (another user's file, a link, a FIFO, a file with more than one
    // link, a folder) is removed or moved aside and an empty file made.
    [[nodiscard]] tl::expected<void, OsError> provide_file(std::string_view name, SharedAccess access) const;

    // Reads `name` whole, refusing as read_regular_file does.
    [[nodiscard]] tl::expected<std::string, OsError> read_file(std::string_view name, std::size_t max_bytes) const;

    // Checks `name` as read_file would, without reading it.
    [[nodiscard]] tl::expected<void, OsError> check_file(std::string_view name, std::size_t max_bytes) const;

    // Truncates `name` and writes `data` whole with one write, into the file provide_file made; whatever else
    // stands at the name is replaced first as provide_file does.
    [[nodiscard]] tl::expected<void, OsError> write_file(std::string_view name, std::string_view data,
                                                         SharedAccess access) const;

    struct Handle;

private:
    explicit ServiceFolder(std::unique_ptr<Handle> handle);
    std::unique_ptr<Handle> handle_;
};

} // namespace tolmar
