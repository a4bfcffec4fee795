// The service folder on Linux: a folder of root's with mode 01777, so that every user may create files in it
// and the sticky bit keeps each file its owner's to remove, rename or replace. Everything is done relative to
// the folder's descriptor, opened once without following links, and every file is checked on its own
// descriptor (fstat), so nothing can be swapped in between the check and the use. A user folder in it is a
// folder of its user's with mode 0700 and no access lists: only that user and root can put anything in it.
#include "platform/service_folder.h"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "platform/linux/file_handles.h"
#include "platform/random_name.h"

namespace tolmar {
namespace {

namespace fs = std::filesystem;
using namespace linux_files;

constexpr mode_t shared_folder_mode = 01777;
constexpr mode_t private_folder_mode = 0700;

mode_t mode_for(SharedAccess access) {
    return access == SharedAccess::read_only ? 0644 : 0600;
}

// Opens the folder `name` in `parent` as this process's own with `mode`. Missing: made. Another user's folder:
// taken over when `take_over` and this process may change its owner, moved aside otherwise. A link, a file or
// anything else in its place: moved aside.
tl::expected<Fd, OsError> open_own_folder(int parent, const std::string& name, mode_t mode, bool take_over) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        Fd dir(::openat(parent, name.c_str(), folder_flags));
        if (!dir.valid()) {
            if (errno == ENOENT) {
                if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) {
                    return os_error(errno);
                }
                continue;
            }
            if (errno != ELOOP && errno != ENOTDIR && errno != ENXIO) {
                return os_error(errno);
            }
            if (auto moved = move_aside(parent, name); !moved) {
                return tl::unexpected(moved.error());
            }
            continue;
        }
        struct stat info {};
        if (::fstat(dir.get(), &info) != 0) {
            return os_error(errno);
        }
        if (info.st_uid != ::geteuid()) {
            // What another user put in the folder stays theirs once the folder is ours: the sticky bit keeps
            // it apart from the files of everyone else.
            if (!take_over || ::fchown(dir.get(), ::geteuid(), ::getegid()) != 0) {
                if (auto moved = move_aside(parent, name); !moved) {
                    return tl::unexpected(moved.error());
                }
                continue;
            }
        }
        if (auto dropped = drop_access_lists(dir.get()); !dropped) {
            return tl::unexpected(dropped.error());
        }
        // The umask applies to mkdir, and an earlier owner may have set anything: the mode is set explicitly.
        if (::fchmod(dir.get(), mode) != 0) {
            return os_error(errno);
        }
        return dir;
    }
    return os_error(EEXIST);
}

// Whether the entry `name` in `dir` is still the file behind `info`.
bool still_there(int dir, const std::string& name, const struct stat& info) {
    struct stat now {};
    return ::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == info.st_dev &&
           now.st_ino == info.st_ino;
}

FileOwner owner_of(const struct stat& info) {
    return FileOwner{std::to_string(info.st_uid), info.st_uid == 0};
}

FileIdentity identity_of(const struct stat& info) {
    return FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                        std::int64_t(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec, owner_of(info)};
}

// Removes the entry `name` in `dir`: a file or link unlinked, a folder moved aside. Fine when it is gone.
tl::expected<void, OsError> remove_entry(int dir, const std::string& name) {
    if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) {
        return {};
    }
    if (errno != EISDIR) {
        return os_error(errno);
    }
    return move_aside(dir, name);
}

// An entry opened once to be read and then removed or kept: where it is, its descriptor and what it was when
// opened.
struct OpenedEntry {
    int dir;
    std::string name;
    Fd fd;
    struct stat info;

    // Removes the entry at the name when it is still the one that was opened: one put at the name since stays.
    void remove() const {
        if (still_there(dir, name, info)) {
            (void)remove_entry(dir, name);
        }
    }
};

// Opens the entry `name` in `dir` for reading, whatever it is. What cannot be opened so (a link, a socket) is
// removed, as nothing anyone wrote; a missing entry fails with ENOENT.
tl::expected<OpenedEntry, OsError> open_entry(int dir, std::string name) {
    Fd fd(::openat(dir, name.c_str(), read_flags));
    if (!fd.valid()) {
        const int code = errno;
        if (code != ENOENT) {
            (void)remove_entry(dir, name);
        }
        return os_error(code);
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        return os_error(errno);
    }
    return OpenedEntry{dir, std::move(name), std::move(fd), info};
}

// The user id that a user folder's name stands for (the name checked with is_user_id_name).
uid_t uid_of_name(std::string_view name) {
    std::uint64_t value = 0;
    std::from_chars(name.data(), name.data() + name.size(), value);
    return static_cast<uid_t>(value);
}

// The primary group of `uid` from its password entry; none (-1, "unchanged") when it has no entry.
gid_t primary_group(uid_t uid) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    int rc = 0;
    while ((rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    return rc == 0 && found != nullptr ? found->pw_gid : static_cast<gid_t>(-1);
}

// Makes the opened folder `uid`'s alone: its owner (and group) set, access lists dropped, mode 0700. The owner
// goes first, so that whoever had the folder can no longer change its rights back.
tl::expected<void, OsError> make_users_folder(int fd, uid_t uid) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return os_error(errno);
    }
    if (info.st_uid != uid && ::fchown(fd, uid, primary_group(uid)) != 0) {
        return os_error(errno);
    }
    if (auto dropped = drop_access_lists(fd); !dropped) {
        return dropped;
    }
    if ((info.st_mode & 07777) != private_folder_mode || info.st_uid != uid) {
        if (::fchmod(fd, private_folder_mode) != 0) {
            return os_error(errno);
        }
    }
    return {};
}

// Puts a new folder of `uid`'s in place of the entry `name` in `dir`, which is no folder: made under a fresh
// name of its own in `dir` (root's there, so nobody else can touch it while it is readied), then exchanged with
// the entry in one step, so the name never stands empty for anyone to take; the old entry is then removed.
// Where the file system cannot exchange, the entry is removed and the new folder renamed to the name, which
// fails when someone took the name in between. Gives the new folder.
tl::expected<Fd, OsError> replace_with_users_folder(int dir, const std::string& name, uid_t uid) {
    std::string staged;
    for (int attempt = 0;; ++attempt) {
        staged = "." + name + ".claim-" + random_name_part();
        if (::mkdirat(dir, staged.c_str(), 0700) == 0) {
            break;
        }
        if (errno != EEXIST || attempt == 7) {
            return os_error(errno);
        }
    }
    Fd folder(::openat(dir, staged.c_str(), folder_flags));
    if (!folder.valid()) {
        const int code = errno;
        (void)::unlinkat(dir, staged.c_str(), AT_REMOVEDIR);
        return os_error(code);
    }
    if (auto made = make_users_folder(folder.get(), uid); !made) {
        (void)::unlinkat(dir, staged.c_str(), AT_REMOVEDIR);
        return tl::unexpected(made.error());
    }
    if (::renameat2(dir, staged.c_str(), dir, name.c_str(), RENAME_EXCHANGE) == 0) {
        (void)remove_entry(dir, staged);
        return folder;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
        const int code = errno;
        (void)::unlinkat(dir, staged.c_str(), AT_REMOVEDIR);
        return os_error(code);
    }
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
        const int code = errno;
        (void)::unlinkat(dir, staged.c_str(), AT_REMOVEDIR);
        return os_error(code);
    }
    // A plain rename replaces only nothing or an empty folder; another entry put at the name since stays.
    if (::renameat(dir, staged.c_str(), dir, name.c_str()) != 0) {
        const int code = errno;
        (void)::unlinkat(dir, staged.c_str(), AT_REMOVEDIR);
        return os_error(code);
    }
    return folder;
}

} // namespace

struct ServiceFolder::Handle {
    Fd dir;
    fs::path path;

    // Opens `name` as a regular file of this process's user with `access` for the others, replacing whatever
    // else stands at the name; `writing` asks for a descriptor open for writing (a created file always is).
    tl::expected<Fd, OsError> open_provided(const std::string& name, SharedAccess access, bool writing) const {
        const mode_t mode = mode_for(access);
        for (int attempt = 0; attempt < 8; ++attempt) {
            Fd fd(::openat(dir.get(), name.c_str(), writing ? write_flags : read_flags));
            const int open_error = fd.valid() ? 0 : errno;
            if (fd.valid()) {
                struct stat info {};
                if (::fstat(fd.get(), &info) != 0) {
                    return os_error(errno);
                }
                if (S_ISREG(info.st_mode) && info.st_nlink == 1 && info.st_uid == ::geteuid()) {
                    if (::fchmod(fd.get(), mode) != 0) {
                        return os_error(errno);
                    }
                    return fd;
                }
                fd.reset();
            }
            if (open_error != ENOENT) {
                if (auto removed = remove_entry(dir.get(), name); !removed) {
                    return tl::unexpected(removed.error());
                }
            }
            Fd created(::openat(dir.get(), name.c_str(), write_flags | O_CREAT | O_EXCL, mode));
            if (created.valid()) {
                // The umask applies to the creation; the rights are set explicitly.
                if (::fchmod(created.get(), mode) != 0) {
                    return os_error(errno);
                }
                return created;
            }
            if (errno != EEXIST) {
                return os_error(errno);
            }
        }
        return os_error(EEXIST);
    }
};

bool is_user_id_name(std::string_view name) {
    if (name.empty() || name.size() > 10 || (name.front() == '0' && name.size() > 1)) {
        return false;
    }
    std::uint64_t value = 0;
    for (char c : name) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // (uid_t)-1 means "no user" to the system calls.
    return value <= 4294967294u;
}

tl::expected<FileOwner, OsError> owner_of_file(const fs::path& path) {
    Fd fd(::open(path.c_str(), read_flags));
    if (!fd.valid()) {
        return os_error(errno);
    }
    auto info = check_opened(fd.get(), SIZE_MAX);
    if (!info) {
        return tl::unexpected(info.error());
    }
    if ((info->st_mode & write_by_others) != 0) {
        return tl::unexpected(OsError{"writable by others than its owner", EPERM});
    }
    return owner_of(*info);
}

ServiceFolder::ServiceFolder(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
ServiceFolder::ServiceFolder(ServiceFolder&&) noexcept = default;
ServiceFolder& ServiceFolder::operator=(ServiceFolder&&) noexcept = default;
ServiceFolder::~ServiceFolder() = default;

tl::expected<ServiceFolder, OsError> ServiceFolder::open(const fs::path& path) {
    auto place = folder_place(path);
    if (!place) {
        return tl::unexpected(place.error());
    }
    auto parent = open_safe_way(place->full.parent_path());
    if (!parent) {
        return tl::unexpected(parent.error());
    }
    auto dir = open_own_folder(parent->get(), place->name, shared_folder_mode, true);
    if (!dir) {
        return tl::unexpected(dir.error());
    }
    auto handle = std::make_unique<Handle>();
    handle->dir = std::move(*dir);
    handle->path = path;
    return ServiceFolder(std::move(handle));
}

const fs::path& ServiceFolder::path() const {
    return handle_->path;
}

bool ServiceFolder::is_at(const fs::path& path) const {
    struct stat here {};
    struct stat there {};
    return ::fstat(handle_->dir.get(), &here) == 0 && ::stat(path.c_str(), &there) == 0 &&
           here.st_dev == there.st_dev && here.st_ino == there.st_ino;
}

tl::expected<ServiceFolder, OsError> ServiceFolder::open_private_folder(std::string_view name) const {
    auto dir = open_own_folder(handle_->dir.get(), std::string(name), private_folder_mode, false);
    if (!dir) {
        return tl::unexpected(dir.error());
    }
    auto handle = std::make_unique<Handle>();
    handle->dir = std::move(*dir);
    handle->path = handle_->path / name;
    return ServiceFolder(std::move(handle));
}

tl::expected<std::vector<std::string>, OsError> ServiceFolder::entries() const {
    // A descriptor of its own for the listing: closedir closes it, and reading moves its position.
    const int fd = ::openat(handle_->dir.get(), ".", folder_flags);
    if (fd < 0) {
        return os_error(errno);
    }
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
        const int code = errno;
        ::close(fd);
        return os_error(code);
    }
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (entry == nullptr) {
            break;
        }
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..") {
            names.emplace_back(name);
        }
    }
    const int code = errno;
    ::closedir(listing);
    if (code != 0) {
        return os_error(code);
    }
    return names;
}

tl::expected<ServiceFolder, OsError> ServiceFolder::claim_user_folder(std::string_view id) const {
    if (!is_user_id_name(id)) {
        return os_error(EINVAL);
    }
    const std::string name(id);
    const uid_t uid = uid_of_name(id);
    const int dir = handle_->dir.get();
    for (int attempt = 0; attempt < 8; ++attempt) {
        Fd folder(::openat(dir, name.c_str(), folder_flags));
        if (!folder.valid()) {
            if (errno == ENOENT) {
                return os_error(ENOENT);
            }
            if (errno != ELOOP && errno != ENOTDIR) {
                return os_error(errno);
            }
            auto replaced = replace_with_users_folder(dir, name, uid);
            if (!replaced) {
                // Someone put something else at the name in between: look again.
                if (replaced.error().code == EEXIST || replaced.error().code == ENOTEMPTY ||
                    replaced.error().code == ENOTDIR || replaced.error().code == EISDIR) {
                    continue;
                }
                return tl::unexpected(replaced.error());
            }
            folder = std::move(*replaced);
        } else {
            if (auto made = make_users_folder(folder.get(), uid); !made) {
                return tl::unexpected(made.error());
            }
            // Until it was the user's, whoever had it could rename it away and put something else at the name;
            // now only the user can. The one that was made the user's must be the one at the name.
            struct stat info {};
            if (::fstat(folder.get(), &info) != 0) {
                return os_error(errno);
            }
            if (!still_there(dir, name, info)) {
                continue;
            }
        }
        auto handle = std::make_unique<Handle>();
        handle->dir = std::move(folder);
        handle->path = handle_->path / name;
        return ServiceFolder(std::move(handle));
    }
    return os_error(EEXIST);
}

tl::expected<OwnedFile, OsError> ServiceFolder::read_owned(std::string_view name, std::size_t max_bytes,
                                                           std::string_view owner_id) const {
    auto opened = open_entry(handle_->dir.get(), std::string(name));
    if (!opened) {
        return tl::unexpected(opened.error());
    }
    const struct stat& info = opened->info;
    // Whatever is refused goes, but only the entry that was opened: one its user put at the name since stays.
    const auto refuse = [&](OsError error) -> tl::expected<OwnedFile, OsError> {
        opened->remove();
        return tl::unexpected(std::move(error));
    };
    if (auto checked = check_opened(opened->fd.get(), max_bytes); !checked) {
        return refuse(checked.error());
    }
    const FileOwner owner = owner_of(info);
    if (owner.id != owner_id) {
        return refuse(OsError{"written by another user", EPERM});
    }
    if ((info.st_mode & write_by_others) != 0) {
        return refuse(OsError{"writable by others than its owner", EPERM});
    }
    auto data = read_to_end(opened->fd.get(), max_bytes);
    if (!data) {
        return tl::unexpected(data.error());
    }
    return OwnedFile{std::move(*data), owner};
}

tl::expected<void, OsError> ServiceFolder::provide_file(std::string_view name, SharedAccess access) const {
    auto fd = handle_->open_provided(std::string(name), access, false);
    if (!fd) {
        return tl::unexpected(fd.error());
    }
    return {};
}

tl::expected<std::string, OsError> ServiceFolder::read_file(std::string_view name, std::size_t max_bytes) const {
    Fd fd(::openat(handle_->dir.get(), std::string(name).c_str(), read_flags));
    if (!fd.valid()) {
        return os_error(errno);
    }
    if (auto checked = check_opened(fd.get(), max_bytes); !checked) {
        return tl::unexpected(checked.error());
    }
    return read_to_end(fd.get(), max_bytes);
}

tl::expected<OwnedFile, OsError> ServiceFolder::take_file(std::string_view name, std::size_t max_bytes,
                                                          const FileOwner* taker) const {
    auto opened = open_entry(handle_->dir.get(), std::string(name));
    if (!opened) {
        return tl::unexpected(opened.error());
    }
    const struct stat& info = opened->info;
    const FileOwner owner = owner_of(info);
    auto checked = check_opened(opened->fd.get(), max_bytes);
    const bool attributable = checked && (info.st_mode & write_by_others) == 0;
    if (attributable && taker && owner != *taker) {
        return tl::unexpected(OsError{"written by another user", EPERM});
    }
    // Only the entry that was opened goes; one its owner put at the name since then stays.
    opened->remove();
    if (!checked) {
        return tl::unexpected(checked.error());
    }
    if (!attributable) {
        return tl::unexpected(OsError{"writable by others than its owner", EPERM});
    }
    auto data = read_to_end(opened->fd.get(), max_bytes);
    if (!data) {
        return tl::unexpected(data.error());
    }
    return OwnedFile{std::move(*data), owner};
}

tl::expected<void, OsError> ServiceFolder::check_file(std::string_view name, std::size_t max_bytes) const {
    Fd fd(::openat(handle_->dir.get(), std::string(name).c_str(), read_flags));
    if (!fd.valid()) {
        return os_error(errno);
    }
    if (auto checked = check_opened(fd.get(), max_bytes); !checked) {
        return tl::unexpected(checked.error());
    }
    return {};
}

tl::expected<void, OsError> ServiceFolder::write_file(std::string_view name, std::string_view data,
                                                      SharedAccess access) const {
    auto fd = handle_->open_provided(std::string(name), access, true);
    if (!fd) {
        return tl::unexpected(fd.error());
    }
    if (::ftruncate(fd->get(), 0) != 0) {
        return os_error(errno);
    }
    return write_all(fd->get(), data);
}

tl::expected<FileIdentity, OsError> ServiceFolder::identify(std::string_view name) const {
    Fd fd(::openat(handle_->dir.get(), std::string(name).c_str(), read_flags));
    if (!fd.valid()) {
        return os_error(errno);
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        return os_error(errno);
    }
    if (!S_ISREG(info.st_mode)) {
        return os_error(EINVAL);
    }
    return identity_of(info);
}

tl::expected<bool, OsError> ServiceFolder::remove_if_same(std::string_view name, const FileIdentity& identity) const {
    const std::string entry(name);
    struct stat info {};
    if (::fstatat(handle_->dir.get(), entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) {
            return false;
        }
        return os_error(errno);
    }
    if (!S_ISREG(info.st_mode) || identity_of(info) != identity) {
        return false;
    }
    // Between the comparison and the unlink, two system calls apart, only the file's owner could have put
    // another file at the name (the sticky bit keeps everyone else out).
    if (::unlinkat(handle_->dir.get(), entry.c_str(), 0) != 0) {
        if (errno == ENOENT) {
            return false;
        }
        return os_error(errno);
    }
    return true;
}

tl::expected<void, OsError> ServiceFolder::remove(std::string_view name) const {
    return remove_entry(handle_->dir.get(), std::string(name));
}

} // namespace tolmar
