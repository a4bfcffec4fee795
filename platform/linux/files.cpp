// No-follow file access on Linux. Every open uses O_NOFOLLOW (a link at the final component fails with ELOOP)
// and O_NONBLOCK (a FIFO or device at the path never blocks the open); what was opened is then checked with
// fstat on the descriptor itself, so nothing can be swapped in between the check and the use.
#include "platform/files.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolmar {
namespace {

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }

private:
    int fd_;
};

tl::unexpected<OsError> os_error(int code) {
    return tl::unexpected(OsError::from_errno(code));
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

constexpr int open_flags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Opens a file at `path` that this call may write without writing anywhere an earlier owner of the path
// chose: an existing entry is reused only when it is a regular file with a single link, owned by this user;
// anything else (a link, a FIFO, a device, a hard link to another file, someone else's file) is removed and a
// new file created with O_EXCL in its place.
tl::expected<int, OsError> open_for_writing(const std::filesystem::path& path, mode_t create_mode) {
    // A few rounds, in case someone plants a new entry between the removal and the creation.
    for (int attempt = 0; attempt < 8; ++attempt) {
        int fd = ::open(path.c_str(), open_flags);
        if (fd >= 0) {
            struct stat info {};
            if (::fstat(fd, &info) != 0) {
                int code = errno;
                ::close(fd);
                return os_error(code);
            }
            if (S_ISREG(info.st_mode) && info.st_nlink == 1 && info.st_uid == ::geteuid()) {
                return fd;
            }
            ::close(fd);
        } else if (errno != ENOENT && errno != ELOOP && errno != ENXIO && errno != EACCES && errno != EPERM) {
            // EISDIR, ENOTDIR, EROFS and the like: nothing to replace, or nothing that may be replaced.
            return os_error(errno);
        }

        if (fd >= 0 || errno != ENOENT) {
            if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
                return os_error(errno);
            }
        }
        fd = ::open(path.c_str(), open_flags | O_CREAT | O_EXCL, create_mode);
        if (fd >= 0) {
            return fd;
        }
        if (errno != EEXIST) {
            return os_error(errno);
        }
    }
    return os_error(EEXIST);
}

tl::expected<void, OsError> write_file(const std::filesystem::path& path, std::string_view data, bool private_file) {
    auto opened = open_for_writing(path, private_file ? 0600 : 0644);
    if (!opened) {
        return tl::unexpected(opened.error());
    }
    Fd fd(*opened);
    // The private form tightens the mode before the content goes in, and again after the write.
    if (private_file && ::fchmod(fd.get(), 0600) != 0) {
        return os_error(errno);
    }
    if (::ftruncate(fd.get(), 0) != 0) {
        return os_error(errno);
    }
    if (auto written = write_all(fd.get(), data); !written) {
        return written;
    }
    if (private_file && ::fchmod(fd.get(), 0600) != 0) {
        return os_error(errno);
    }
    return {};
}

} // namespace

tl::expected<std::string, OsError> read_regular_file(const std::filesystem::path& path) {
    int raw = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (raw < 0) {
        return os_error(errno);
    }
    Fd fd(raw);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        return os_error(errno);
    }
    if (!S_ISREG(info.st_mode)) {
        return os_error(S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
    }
    std::string content;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n > 0) {
            content.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            return content;
        } else if (errno != EINTR) {
            return os_error(errno);
        }
    }
}

tl::expected<void, OsError> write_file_no_follow(const std::filesystem::path& path, std::string_view data) {
    return write_file(path, data, false);
}

tl::expected<void, OsError> write_private_file(const std::filesystem::path& path, std::string_view data) {
    return write_file(path, data, true);
}

tl::expected<void, OsError> create_directories(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::create_directories(path, error);
    if (error) {
        return os_error(error.value());
    }
    return {};
}

tl::expected<void, OsError> create_shared_directory(const std::filesystem::path& path) {
    std::error_code error;
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path(), error);
        if (error) {
            return os_error(error.value());
        }
    }
    if (::mkdir(path.c_str(), 0755) != 0) {
        if (errno != EEXIST) {
            return os_error(errno);
        }
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) {
            return os_error(errno);
        }
        if (!S_ISDIR(info.st_mode)) {
            return os_error(ENOTDIR);
        }
        return {}; // an existing folder keeps the permissions its owner gave it
    }
    // The umask applies to mkdir; the sticky, world-writable mode is set explicitly on the new folder.
    if (::chmod(path.c_str(), 01777) != 0) {
        return os_error(errno);
    }
    return {};
}

tl::expected<void, OsError> remove_file(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0) {
        return os_error(errno);
    }
    return {};
}

} // namespace tolmar
