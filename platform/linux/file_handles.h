// What the checked file functions (files.cpp) and the service folder (service_folder.cpp) share on Linux: the
// descriptor type, the open flags, the checks made on an opened file and the safe way to a folder.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tl/expected.hpp>

#include "platform/process.h" // OsError

namespace tolmar::linux_files {

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset(std::exchange(other.fd_, -1));
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_;
};

inline tl::unexpected<OsError> os_error(int code) {
    return tl::unexpected(OsError::from_errno(code));
}

inline constexpr mode_t write_by_others = S_IWGRP | S_IWOTH;
inline constexpr mode_t read_by_others = S_IRGRP | S_IROTH;

// O_NOFOLLOW: a link at the final component fails with ELOOP; O_NONBLOCK: a FIFO or device never blocks the open.
inline constexpr int read_flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
inline constexpr int write_flags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
// A folder itself, not a link to one.
inline constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// What an opened file must be to be read or handed on: a regular file with a single link, not too large.
tl::expected<struct stat, OsError> check_opened(int fd, std::size_t max_bytes);

// Reads to the end, refusing a file that has grown past `max_bytes` since it was checked.
tl::expected<std::string, OsError> read_to_end(int fd, std::size_t max_bytes);

tl::expected<void, OsError> write_all(int fd, std::string_view data);

tl::unexpected<OsError> unsafe_way(const std::filesystem::path& entry);

// Drops the access lists an earlier owner may have set on a folder (a default list would pass on to every file
// made in it); the mode alone then says who may do what. A file system without access lists has none to drop.
tl::expected<void, OsError> drop_access_lists(int fd);

// A folder's path made absolute and plain (a trailing slash dropped), with its own name in the folder above it.
struct FolderPlace {
    std::filesystem::path full;
    std::string name;
};

// Where the folder `path` stands; EINVAL for a path that names no folder inside another (the root, "." or "..").
tl::expected<FolderPlace, OsError> folder_place(const std::filesystem::path& path);

// Opens the folder `path`, making what is missing of it, after checking that no other user can change the way
// to it: every entry of the path as written (links included) and then every folder of the place it leads to,
// the latter opened one step at a time without following links, so the descriptor returned is the folder that
// was checked. Missing folders are made only inside folders already checked, one at a time, with mode 0755.
tl::expected<Fd, OsError> open_safe_way(const std::filesystem::path& path);

// Renames the entry `name` in `dir` to "<name>.moved-<random hex>", never over anything; fine when it is gone.
tl::expected<void, OsError> move_aside(int dir, const std::string& name);

} // namespace tolmar::linux_files
