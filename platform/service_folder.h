// The helper service's data folder and how it knows who wrote what is in it. Linux in
// platform/linux/service_folder.cpp, Windows in platform/windows/service_folder.cpp.
//
// The folder belongs to the service account. Every local user may create entries in it, and an entry belongs to
// the user who created it: only that user and the service account may remove, rename or replace it (Linux: root's
// folder with mode 01777, the sticky bit; Windows: an access list that lets the Users group add files and
// folders, gives the creator of one full control over it and nobody but SYSTEM and the Administrators group the
// right to delete what is in the folder).
//
// Each user talks to the service through a user folder of its own inside it, named by the user's id (Linux the
// uid in decimal, Windows the SID in its string form): the user makes it for itself alone (Linux mode 0700;
// Windows a protected access list of that user, SYSTEM and the Administrators group), writes its requests there
// and finds the service's answers there. Nobody else can put anything in it, so a file in it counts as its
// user's when the owner read from the opened file is that user and nobody else may write to it. A folder that
// another user made at a user's name first, or anything else at such a name, the service claims for the user
// the name belongs to (claim_user_folder).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/process.h" // OsError

namespace tolmar {

// The owner of a file, read from the opened file.
struct FileOwner {
    // Linux: the user id in decimal; Windows: the owner's security identifier in its string form.
    std::string id;
    // The system's own accounts, which may act for anyone: Linux root; Windows SYSTEM and the Administrators
    // group.
    bool privileged = false;

    friend bool operator==(const FileOwner&, const FileOwner&) = default;
};

struct OwnedFile {
    std::string data;
    FileOwner owner;
};

// What tells a file at a name from any other, read from the opened file: the file itself, the last change of its
// content, and its owner. A file put at the name since, or one written again in place, has another identity.
struct FileIdentity {
    std::uint64_t volume = 0; // Linux: the device; Windows: the volume serial number
    std::uint64_t index = 0;  // Linux: the inode number; Windows: the file index
    std::int64_t changed = 0; // Linux: the status change time in ns; Windows: the last write time in 100 ns units
    FileOwner owner;

    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// What every local user may do with a file that the service writes into its folder.
enum class SharedAccess {
    read_only, // read, never write: answers (Linux: mode 0644; in a user folder, on Windows, its user alone reads)
    none,      // nothing: the service's own records (Linux: mode 0600)
};

// Whether `name` has the form of a user's id, the name of a user folder: Linux a uid in decimal without sign or
// leading zero (at most 4294967294); Windows a SID string ("S-1-" and then numbers and dashes only).
[[nodiscard]] bool is_user_id_name(std::string_view name);

// The owner of the file at `path`, opened without following a link at its last component and without blocking
// on a FIFO: only for a regular file with a single link that nobody but its owner may write to (the same refusals
// as ServiceFolder::read_owned, with nothing removed).
[[nodiscard]] tl::expected<FileOwner, OsError> owner_of_file(const std::filesystem::path& path);

// The folder a privileged service keeps for every local user (the helper's data folder), opened once: every
// operation works on names inside the folder that was opened, so whatever is renamed, replaced or linked in its
// place later changes nothing. Move-only; holds a directory descriptor (Windows: a directory handle).
class ServiceFolder {
public:
    // Makes `path` this process's folder with the rights above and opens it. Creates it (and missing parents,
    // mode 0755, only inside folders already found safe) when missing. A folder of another user's at the path is
    // taken over as it stands (owner, rights and access list set anew), so what that user put in it stays theirs
    // and nothing is left behind elsewhere; a link or a file in its place is moved aside (renamed to
    // "<name>.moved-<random hex>") and a folder made. Fails when another user could rename or replace the folder
    // or one above it (Linux: a folder or link on the way that belongs to neither root nor this user, or a
    // folder others may write to that lacks the sticky bit), or when it cannot be made, taken over or opened.
    [[nodiscard]] static tl::expected<ServiceFolder, OsError> open(const std::filesystem::path& path);

    ServiceFolder(ServiceFolder&&) noexcept;
    ServiceFolder& operator=(ServiceFolder&&) noexcept;
    ~ServiceFolder();

    // The path the folder was opened at.
    [[nodiscard]] const std::filesystem::path& path() const;
    // Whether `path` names this very folder now.
    [[nodiscard]] bool is_at(const std::filesystem::path& path) const;

    // Opens the subfolder `name` as one of this process's that nobody else may open, list or change (Linux: mode
    // 0700; Windows: SYSTEM and the Administrators group only), making it when missing; whatever else stands at
    // the name (another user's folder, a file, a link) is moved aside first.
    [[nodiscard]] tl::expected<ServiceFolder, OsError> open_private_folder(std::string_view name) const;

    // The names of the entries in the folder ("." and ".." left out), in no particular order.
    [[nodiscard]] tl::expected<std::vector<std::string>, OsError> entries() const;

    // Opens the user folder `id` (is_user_id_name) for the service, as the folder of the user `id` alone: a
    // folder of that user's is used as it stands, with rights for anyone else taken away when it has any. Another
    // user's folder at the name is taken over for that user (its owner set to `id`, its rights and access list
    // set anew, so whoever made it can no longer put anything in it); a link, a file or anything else at the name
    // is replaced by a new folder of that user's. Fails with ENOENT when there is nothing at the name (the user
    // makes its own) and with EINVAL for a name that is no user id.
    [[nodiscard]] tl::expected<ServiceFolder, OsError> claim_user_folder(std::string_view id) const;

    // Reads `name` whole from the file opened once, when it is a regular file with a single link, at most
    // `max_bytes`, whose owner's id is `owner_id` and that nobody else may write to; gives it with its owner as
    // read from the opened file. Anything else at the name (another owner's file, a link, a FIFO, a folder, a
    // file others may write, one too large) is removed (a folder moved aside) and refused: "written by another
    // user" (EPERM), "writable by others than its owner" (EPERM), or as read_regular_file refuses. A missing entry
    // fails with ENOENT and removes nothing. The file itself stays.
    [[nodiscard]] tl::expected<OwnedFile, OsError> read_owned(std::string_view name, std::size_t max_bytes,
                                                              std::string_view owner_id) const;

    // Makes `name` a regular file of this process's user with `access` for every local user. A file of its own
    // keeps its content; anything else at the name (another user's file, a link, a FIFO, a file with more than one
    // link, a folder) is removed or moved aside and an empty file made.
    [[nodiscard]] tl::expected<void, OsError> provide_file(std::string_view name, SharedAccess access) const;

    // Reads `name` whole, refusing as read_regular_file does.
    [[nodiscard]] tl::expected<std::string, OsError> read_file(std::string_view name, std::size_t max_bytes) const;

    // Reads `name` whole from the file opened once, with its owner, and removes that very entry from the folder,
    // whatever it was, so that it stands in nobody's way afterwards (a later entry at the name is left alone).
    // With `taker`, a readable file of another owner is neither read nor removed: it fails with "written by
    // another user" (EPERM). Refuses as read_regular_file does, and with "writable by others than its owner"
    // (EPERM) a file that others may write to; the entry is removed in those cases.
    [[nodiscard]] tl::expected<OwnedFile, OsError> take_file(std::string_view name, std::size_t max_bytes,
                                                             const FileOwner* taker = nullptr) const;

    // Checks `name` as read_file would, without reading it.
    [[nodiscard]] tl::expected<void, OsError> check_file(std::string_view name, std::size_t max_bytes) const;

    // Truncates `name` and writes `data` whole with one write, into the file provide_file made; whatever else
    // stands at the name is replaced first as provide_file does.
    [[nodiscard]] tl::expected<void, OsError> write_file(std::string_view name, std::string_view data,
                                                         SharedAccess access) const;

    // The identity of the regular file `name`, opened without following a link and without reading it. Fails for
    // a missing entry and for anything that is not a regular file.
    [[nodiscard]] tl::expected<FileIdentity, OsError> identify(std::string_view name) const;

    // Removes the file `name` when it is still the one `identity` names; another file at the name stays. Gives
    // whether it was removed; a missing entry is no failure. (Linux compares the entry once more just before it
    // unlinks it; Windows deletes through the very handle it compared.)
    [[nodiscard]] tl::expected<bool, OsError> remove_if_same(std::string_view name, const FileIdentity& identity) const;

    // Removes the entry `name`, whoever's it is (a folder is moved aside). A missing entry is no failure.
    [[nodiscard]] tl::expected<void, OsError> remove(std::string_view name) const;

    struct Handle;

private:
    explicit ServiceFolder(std::unique_ptr<Handle> handle);
    std::unique_ptr<Handle> handle_;
};

} // namespace tolmar
