// The service folder on Linux: a folder of root's with mode 01777, so that every user may create files in it
// and the sticky bit keeps each file its owner's to remove, rename or replace. Everything is done relative to
// the folder's descriptor, opened once without following links, and every file is checked on its own
// descriptor (fstat), so nothing can be swapped in between the check and the use.
#include "platform/service_folder.h"

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "platform/linux/file_handles.h"

namespace tolmar {
namespace {

namespace fs = std::filesystem;
using namespace linux_files;

constexpr mode_t shared_folder_mode = 01777;
constexpr mode_t private_folder_mode = 0700;

mode_t mode_for(SharedAccess access) {
    return access == SharedAccess::read_only ? 0644 : 0600;
}

// Drops the access lists an earlier owner may have set on a folder (a default list would pass on to every file
// made in it); the mode alone then says who may do what. A file system without access lists has none to drop.
tl::expected<void, OsError> drop_access_lists(int fd) {
    for (const char* name : {"system.posix_acl_access", "system.posix_acl_default"}) {
        if (::fremovexattr(fd, name) != 0 && errno != ENODATA && errno != ENOTSUP && errno != EOPNOTSUPP) {
            return os_error(errno);
        }
    }
    return {};
}

// Opens the folder `name` in `parent` as this process's own with `mode`. Missing: made. Another user's folder:
// taken over when `take_over` and this process may change its owner, moved aside otherwise. A link, a file or
// anything else in its place: moved aside.
tl::expected<Fd, OsError> open_own_folder(int parent, const std::string& name, mode_t mode, bool take_over) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        Fd dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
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

FileIdentity identity_of(const struct stat& info) {
    return FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                        std::int64_t(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec,
                        FileOwner{std::to_string(info.st_uid), info.st_uid == 0}};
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

ServiceFolder::ServiceFolder(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
ServiceFolder::ServiceFolder(ServiceFolder&&) noexcept = default;
ServiceFolder& ServiceFolder::operator=(ServiceFolder&&) noexcept = default;
ServiceFolder::~ServiceFolder() = default;

tl::expected<ServiceFolder, OsError> ServiceFolder::open(const fs::path& path) {
    std::error_code ec;
    fs::path full = fs::absolute(path, ec).lexically_normal();
    if (ec) {
        return os_error(ec.value());
    }
    if (full.filename().empty()) {
        full = full.parent_path();
    }
    const std::string name = full.filename().string();
    if (name.empty() || name == "." || name == ".." || full == full.root_path()) {
        return os_error(EINVAL);
    }
    auto parent = open_safe_way(full.parent_path());
    if (!parent) {
        return tl::unexpected(parent.error());
    }
    auto dir = open_own_folder(parent->get(), name, shared_folder_mode, true);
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
    const std::string entry(name);
    const int dir = handle_->dir.get();
    Fd fd(::openat(dir, entry.c_str(), read_flags));
    if (!fd.valid()) {
        const int code = errno;
        if (code != ENOENT) {
            (void)remove_entry(dir, entry); // a link, a socket: nothing anyone may hand over
        }
        return os_error(code);
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        return os_error(errno);
    }
    const FileOwner owner{std::to_string(info.st_uid), info.st_uid == 0};
    auto checked = check_opened(fd.get(), max_bytes);
    const bool attributable = checked && (info.st_mode & write_by_others) == 0;
    if (attributable && taker && owner != *taker) {
        return tl::unexpected(OsError{"written by another user", EPERM});
    }
    // Only the entry that was opened goes; one its owner put at the name since then stays.
    if (still_there(dir, entry, info)) {
        (void)remove_entry(dir, entry);
    }
    if (!checked) {
        return tl::unexpected(checked.error());
    }
    if (!attributable) {
        return tl::unexpected(OsError{"writable by others than its owner", EPERM});
    }
    auto data = read_to_end(fd.get(), max_bytes);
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
