// No-follow file access on Linux. Every open uses O_NOFOLLOW (a link at the final component fails with ELOOP)
// and O_NONBLOCK (a FIFO or device at the path never blocks the open); what was opened is then checked with
// fstat on the descriptor itself, so nothing can be swapped in between the check and the use.
#include "platform/files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "platform/linux/file_handles.h"
#include "platform/linux/safe_from_others.h"
#include "platform/random_name.h"

namespace tolmar {

namespace fs = std::filesystem;

namespace linux_files {

tl::expected<struct stat, OsError> check_opened(int fd, std::size_t max_bytes) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return os_error(errno);
    }
    if (!S_ISREG(info.st_mode)) {
        return os_error(S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
    }
    if (info.st_nlink != 1) {
        return os_error(EMLINK);
    }
    if (info.st_size < 0 || static_cast<std::uintmax_t>(info.st_size) > max_bytes) {
        return os_error(EFBIG);
    }
    return info;
}

tl::expected<std::string, OsError> read_to_end(int fd, std::size_t max_bytes) {
    std::string content;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            if (content.size() + static_cast<std::size_t>(n) > max_bytes) {
                return os_error(EFBIG);
            }
            content.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            return content;
        } else if (errno != EINTR) {
            return os_error(errno);
        }
    }
}

tl::expected<void, OsError> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return os_error(errno);
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

tl::unexpected<OsError> unsafe_way(const fs::path& entry) {
    return tl::unexpected(OsError{"another user could replace " + entry.string(), EPERM});
}

tl::expected<void, OsError> drop_access_lists(int fd) {
    for (const char* name : {"system.posix_acl_access", "system.posix_acl_default"}) {
        if (::fremovexattr(fd, name) != 0 && errno != ENODATA && errno != ENOTSUP && errno != EOPNOTSUPP) {
            return os_error(errno);
        }
    }
    return {};
}

tl::expected<Fd, OsError> open_safe_way(const fs::path& path) {
    fs::path existing = path;
    std::vector<fs::path> missing;
    for (;;) {
        struct stat info {};
        if (::lstat(existing.c_str(), &info) == 0) {
            break;
        }
        if (errno != ENOENT || existing == existing.root_path()) {
            return os_error(errno);
        }
        missing.push_back(existing.filename());
        existing = existing.parent_path();
    }

    fs::path prefix;
    for (const auto& part : existing) {
        prefix /= part;
        struct stat info {};
        if (::lstat(prefix.c_str(), &info) != 0) {
            return os_error(errno);
        }
        if (!safe_from_others(info)) {
            return unsafe_way(prefix);
        }
    }
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(existing.c_str(), nullptr), &std::free);
    if (!resolved) {
        return os_error(errno);
    }
    std::vector<fs::path> steps;
    for (const auto& part : fs::path(resolved.get()).relative_path()) {
        steps.push_back(part);
    }
    const std::size_t first_missing = steps.size();
    steps.insert(steps.end(), missing.rbegin(), missing.rend());

    Fd fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) {
        return os_error(errno);
    }
    fs::path walked = "/";
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const fs::path& part = steps[i];
        walked /= part;
        if (i >= first_missing) {
            if (::mkdirat(fd.get(), part.c_str(), 0755) == 0) {
                // The umask applies to mkdir; the users must be able to pass through.
                (void)::fchmodat(fd.get(), part.c_str(), 0755, 0);
            } else if (errno != EEXIST) {
                return os_error(errno);
            }
        }
        Fd next(::openat(fd.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid()) {
            return os_error(errno);
        }
        struct stat info {};
        if (::fstat(next.get(), &info) != 0) {
            return os_error(errno);
        }
        if (!safe_from_others(info)) {
            return unsafe_way(walked);
        }
        fd = std::move(next);
    }
    return fd;
}

tl::expected<FolderPlace, OsError> folder_place(const fs::path& path) {
    std::error_code ec;
    fs::path full = fs::absolute(path, ec).lexically_normal();
    if (ec) {
        return os_error(ec.value());
    }
    if (full.filename().empty()) {
        full = full.parent_path();
    }
    std::string name = full.filename().string();
    if (name.empty() || name == "." || name == ".." || full == full.root_path()) {
        return os_error(EINVAL);
    }
    return FolderPlace{std::move(full), std::move(name)};
}

tl::expected<void, OsError> move_aside(int dir, const std::string& name) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::string aside = name + ".moved-" + random_name_part();
        if (::renameat2(dir, name.c_str(), dir, aside.c_str(), RENAME_NOREPLACE) == 0 || errno == ENOENT) {
            return {};
        }
        if (errno != EEXIST) {
            return os_error(errno);
        }
    }
    return os_error(EEXIST);
}

} // namespace linux_files

namespace {

using namespace linux_files;

FileWriter writer_of(const struct stat& info) {
    if ((info.st_mode & write_by_others) != 0) {
        return FileWriter::other;
    }
    if (info.st_uid == 0) {
        return FileWriter::service;
    }
    return info.st_uid == ::geteuid() ? FileWriter::self : FileWriter::other;
}

// A file the service account keeps for every user to write into: root's, and writable by others.
bool provided_by_service(const struct stat& info) {
    return info.st_uid == 0 && (info.st_mode & write_by_others) != 0;
}

struct WritableFile {
    Fd fd;
    bool own = false; // the caller's own file, whose rights it sets; otherwise one the service provides
};

constexpr std::string_view another_users_entry = "owned by another user, cannot be replaced";
constexpr std::string_view unsafe_way_prefix = "another user could replace ";

// Why the entry at `path` could not be removed or replaced (`code`): another user's entry this user may not
// touch, or the error itself. None when the entry is gone since, and the caller may try again.
std::optional<OsError> cannot_replace(const fs::path& path, int code) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        return OsError::from_errno(code);
    }
    if (info.st_uid != ::geteuid()) {
        return OsError{std::string(another_users_entry), EPERM};
    }
    return OsError::from_errno(code);
}

// Opens a file at `path` that this call may write without writing anywhere an earlier owner of the path
// chose: an existing entry is reused only when it is a regular file with a single link that is this user's or
// one the service account provides (and, for secret content, that nobody but the service account can read);
// anything else (a link, a FIFO, a device, a hard link to another file, someone else's file) is removed and a
// new file created with O_EXCL in its place.
tl::expected<WritableFile, OsError> open_for_writing(const fs::path& path, mode_t create_mode, bool secret) {
    // A few rounds, in case someone plants a new entry between the removal and the creation.
    for (int attempt = 0; attempt < 8; ++attempt) {
        Fd fd(::open(path.c_str(), write_flags));
        const int open_error = fd.valid() ? 0 : errno;
        if (fd.valid()) {
            struct stat info {};
            if (::fstat(fd.get(), &info) != 0) {
                return os_error(errno);
            }
            if (S_ISREG(info.st_mode) && info.st_nlink == 1) {
                if (provided_by_service(info)) {
                    if (!secret || (info.st_mode & read_by_others) == 0) {
                        return WritableFile{std::move(fd), false};
                    }
                } else if (info.st_uid == ::geteuid()) {
                    return WritableFile{std::move(fd), true};
                }
            }
            fd.reset();
        } else if (open_error != ENOENT && open_error != ELOOP && open_error != ENXIO && open_error != EACCES &&
                   open_error != EPERM) {
            // EISDIR, ENOTDIR, EROFS and the like: nothing to replace, or nothing that may be replaced.
            return os_error(open_error);
        }

        if (open_error != ENOENT && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
            // Its owner may have removed it since the removal was refused: then the name is free again.
            if (auto refused = cannot_replace(path, errno)) {
                return tl::unexpected(std::move(*refused));
            }
            continue;
        }
        Fd created(::open(path.c_str(), write_flags | O_CREAT | O_EXCL, create_mode));
        if (created.valid()) {
            return WritableFile{std::move(created), true};
        }
        if (errno != EEXIST) {
            return os_error(errno);
        }
    }
    return os_error(EEXIST);
}

tl::expected<void, OsError> write_file(const fs::path& path, std::string_view data, bool private_file) {
    auto opened = open_for_writing(path, private_file ? 0600 : 0644, private_file);
    if (!opened) {
        return tl::unexpected(opened.error());
    }
    const int fd = opened->fd.get();
    // The private form tightens the mode of its own file before the content goes in, and again after the write.
    const bool set_mode = private_file && opened->own;
    if (set_mode && ::fchmod(fd, 0600) != 0) {
        return os_error(errno);
    }
    if (::ftruncate(fd, 0) != 0) {
        return os_error(errno);
    }
    if (auto written = write_all(fd, data); !written) {
        return written;
    }
    if (set_mode && ::fchmod(fd, 0600) != 0) {
        return os_error(errno);
    }
    return {};
}

} // namespace

tl::expected<FileContent, OsError> read_regular_file(const fs::path& path, std::size_t max_bytes) {
    Fd fd(::open(path.c_str(), read_flags));
    if (!fd.valid()) {
        return os_error(errno);
    }
    auto info = check_opened(fd.get(), max_bytes);
    if (!info) {
        return tl::unexpected(info.error());
    }
    auto data = read_to_end(fd.get(), max_bytes);
    if (!data) {
        return tl::unexpected(data.error());
    }
    return FileContent{std::move(*data), writer_of(*info)};
}

tl::expected<void, OsError> write_file_no_follow(const fs::path& path, std::string_view data) {
    return write_file(path, data, false);
}

tl::expected<void, OsError> write_private_file(const fs::path& path, std::string_view data) {
    return write_file(path, data, true);
}

tl::expected<void, OsError> create_directories(const fs::path& path) {
    std::error_code error;
    fs::create_directories(path, error);
    if (error) {
        return os_error(error.value());
    }
    return {};
}

tl::expected<void, OsError> remove_file(const fs::path& path) {
    if (::unlink(path.c_str()) != 0) {
        return os_error(errno);
    }
    return {};
}

bool is_another_users_entry(const OsError& error) {
    return error.code == EPERM &&
           (error.message == another_users_entry || error.message.starts_with(unsafe_way_prefix));
}

tl::expected<void, OsError> prepare_shared_folder(const fs::path& path) {
    std::error_code ec;
    const fs::path full = fs::absolute(path, ec).lexically_normal();
    if (ec) {
        return os_error(ec.value());
    }
    // The folder itself is held to the rule of every folder on the way to it.
    auto opened = open_safe_way(full);
    if (!opened) {
        return tl::unexpected(opened.error());
    }
    return {};
}

tl::expected<void, OsError> prepare_own_folder(const fs::path& path) {
    auto place = folder_place(path);
    if (!place) {
        return tl::unexpected(place.error());
    }
    const fs::path& full = place->full;
    const std::string& name = place->name;
    auto parent = open_safe_way(full.parent_path());
    if (!parent) {
        return tl::unexpected(parent.error());
    }
    for (int attempt = 0; attempt < 8; ++attempt) {
        Fd dir(::openat(parent->get(), name.c_str(), folder_flags));
        if (!dir.valid()) {
            const int code = errno;
            if (code == ENOENT) {
                if (::mkdirat(parent->get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
                    return os_error(errno);
                }
                continue;
            }
            // A link, a file or a folder this user may not open: whose it is decides the refusal.
            struct stat info {};
            if (::fstatat(parent->get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) {
                    continue;
                }
                return os_error(errno);
            }
            if (info.st_uid != ::geteuid()) {
                return unsafe_way(full);
            }
            return os_error(code);
        }
        struct stat info {};
        if (::fstat(dir.get(), &info) != 0) {
            return os_error(errno);
        }
        if (info.st_uid != ::geteuid()) {
            return unsafe_way(full);
        }
        if (auto dropped = drop_access_lists(dir.get()); !dropped) {
            return dropped;
        }
        // The umask applies to mkdir, and the folder may have been made with any rights: set explicitly.
        if ((info.st_mode & 07777) != 0700 && ::fchmod(dir.get(), 0700) != 0) {
            return os_error(errno);
        }
        return {};
    }
    return os_error(EEXIST);
}

tl::expected<void, OsError> place_file(const fs::path& path, std::string_view data) {
    const fs::path staged = path.parent_path() / ("." + path.filename().string() + "." + random_name_part());
    {
        Fd fd(::open(staged.c_str(), write_flags | O_CREAT | O_EXCL, 0644));
        if (!fd.valid()) {
            return os_error(errno);
        }
        if (auto written = write_all(fd.get(), data); !written) {
            (void)::unlink(staged.c_str());
            return written;
        }
    }
    // In a folder with the sticky bit, the rename over another user's entry fails with EPERM; when that entry
    // has gone since, the rename is tried again.
    for (int attempt = 0; attempt < 8; ++attempt) {
        if (::rename(staged.c_str(), path.c_str()) == 0) {
            return {};
        }
        const int code = errno;
        if (code == EPERM || code == EACCES) {
            if (auto refused = cannot_replace(path, code)) {
                (void)::unlink(staged.c_str());
                return tl::unexpected(std::move(*refused));
            }
            continue;
        }
        (void)::unlink(staged.c_str());
        return os_error(code);
    }
    (void)::unlink(staged.c_str());
    return os_error(EEXIST);
}

} // namespace tolmar
