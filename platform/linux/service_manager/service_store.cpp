/*
 * Keeps the service manager's records on disk: it finds the root folder, maps service names to
 * folder names, checks owners and modes before anything is read, takes the manager-wide flock on
 * root/.lock, writes whole files through a temporary file and a rename, and converts configuration
 * and status to and from JSON. A caller takes lock_manager first and keeps the returned Fd alive
 * for the whole change, clearing leftover folders with settle while it holds the lock. read_file
 * refuses any file that fails trusted_file, so every read passes the owner and mode check first.
 */
#include "platform/linux/service_manager/service_store.h"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace tolmar::service_store {
namespace fs = std::filesystem;

// Any descriptor this object already holds is closed before it takes over the other's. The
// self-check stops a self-move from closing the very descriptor it would then keep.
Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = other.release();
    }
    return *this;
}

Fd::~Fd() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

fs::path root() {
    const char* value = std::getenv(root_variable);
    // An unset or empty variable falls back to the fixed default folder.
    fs::path path = (value != nullptr && *value != '\0') ? fs::path(value) : fs::path("/var/lib/tolmar/services");
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    // If the path cannot be made absolute (for example, the current directory is unreadable), it
    // is returned as given and not normalized. Otherwise '.' and '..' parts are folded:
    // 'srv/./a/../b' with a current directory of /x becomes /x/srv/b.
    return ec ? path : absolute.lexically_normal();
}

std::string folder_name(std::string_view service_name) {
    std::string out(service_name);
    // Only ASCII A-Z are lowered; other bytes, including UTF-8 sequences, pass unchanged. So
    // 'WireGuardTunnel$X' and 'wireguardtunnel$x' map to one folder.
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

bool valid_name(std::string_view name) {
    // A leading dot rules out '.', '..' and '.lock' as names; 256 bytes is the largest length
    // allowed.
    if (name.empty() || name.size() > 256 || name.front() == '.') {
        return false;
    }
    for (unsigned char c : name) {
        // Bytes are read unsigned, so non-ASCII bytes above 0x7f pass. Control characters, DEL and
        // both kinds of slash fail, which keeps a name to one path component; '../escape' fails on
        // its slash.
        if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') {
            return false;
        }
    }
    return true;
}

namespace {

// lstat judges a symlink as itself, never its target, so a link is neither a directory nor a
// regular file and fails. A regular file must also have exactly one link, which turns away a hard
// link to a file elsewhere. The owner must be root or the effective user, and neither group nor
// others may write.
bool trusted(const fs::path& path, bool directory) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        return false;
    }
    if (directory ? !S_ISDIR(info.st_mode) : (!S_ISREG(info.st_mode) || info.st_nlink != 1)) {
        return false;
    }
    const bool owner_ok = info.st_uid == 0 || info.st_uid == ::geteuid();
    return owner_ok && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

} // namespace

bool trusted_dir(const fs::path& path) {
    return trusted(path, true);
}
bool trusted_file(const fs::path& path) {
    return trusted(path, false);
}

// Only ownership is checked: root may change any root folder, any other user only one it owns. A
// missing folder gives false.
bool may_change(const fs::path& root) {
    struct stat info {};
    if (::lstat(root.c_str(), &info) != 0) {
        return false;
    }
    return ::geteuid() == 0 || info.st_uid == ::geteuid();
}

ServiceResult<Fd> lock_manager(const fs::path& root, bool create, std::chrono::milliseconds wait) {
    const fs::path path = root / ".lock";
    const auto deadline = std::chrono::steady_clock::now() + wait;
    struct stat folder {};
    // The root folder's owner is read once. It decides who may own the lock file and who receives
    // a lock file that root created. A missing root folder is reported as access denied.
    if (::lstat(root.c_str(), &folder) != 0) {
        return tl::unexpected(ServiceControlError{error_access_denied});
    }
    // Each pass either returns, or replaces a lock file that was too open or that changed while
    // being locked. Eight passes bound the replacing; after them the call reports the database as
    // locked.
    for (int attempt = 0; attempt < 8; ++attempt) {
        // O_NOFOLLOW makes a symlink at .lock fail to open, and O_NONBLOCK keeps the open from
        // blocking on a special file. Without create, a missing file fails here as access denied.
        // The 0600 mode applies only when the file is created.
        Fd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (create ? O_CREAT : 0), 0600));
        if (!fd) {
            return tl::unexpected(ServiceControlError{error_access_denied});
        }
        struct stat info {};
        if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
            return tl::unexpected(ServiceControlError{error_access_denied});
        }
        // A lock file owned by anyone other than root or the folder's owner is refused outright,
        // not replaced.
        if (info.st_uid != 0 && info.st_uid != folder.st_uid) {
            return tl::unexpected(ServiceControlError{error_access_denied});
        }
        // 077 covers every group and other bit, so even read access (mode 0644) sends the file to
        // be unlinked and the loop to open a fresh one.
        if ((info.st_mode & 077) != 0) {
            // Others could open it, and anyone holding it open may lock it: a fresh file takes its place, and a
            // descriptor someone kept of the old one locks nothing that counts.
            if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
                return tl::unexpected(ServiceControlError{error_access_denied});
            }
            continue;
        }
        // The fchown result is ignored, so the lock is still taken when the handover fails.
        if (info.st_uid != folder.st_uid && ::geteuid() == 0) {
            // Root made it: the folder's owner runs the manager too and must be able to open it.
            (void)::fchown(fd.get(), folder.st_uid, folder.st_gid);
        }
        for (;;) {
            // The lock is tried without blocking and retried every 5 ms so the deadline can be
            // kept. EINTR retries at once, and any error other than EWOULDBLOCK is access denied.
            // With a 200 ms wait, about forty tries pass before error_service_database_locked.
            if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
                break;
            }
            if (errno == EINTR) {
                continue;
            }
            if (errno != EWOULDBLOCK) {
                return tl::unexpected(ServiceControlError{error_access_denied});
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                return tl::unexpected(ServiceControlError{error_service_database_locked});
            }
            ::usleep(5000);
        }
        // Locked; it counts only when it is still the file at the path (a replacement may have come between).
        struct stat now {};
        // Another caller may have unlinked and recreated the file after this open, leaving this
        // lock on an orphaned inode. Comparing inode and device with what the path names now
        // catches that case, and the loop opens the path again.
        if (::lstat(path.c_str(), &now) == 0 && now.st_ino == info.st_ino && now.st_dev == info.st_dev) {
            return fd;
        }
    }
    return tl::unexpected(ServiceControlError{error_service_database_locked});
}

bool is_running(const fs::path& dir) {
    // A missing or unopenable running.lock reads as not running.
    Fd fd(::open((dir / "running.lock").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        return false;
    }
    struct flock probe {};
    probe.l_type = F_RDLCK;
    probe.l_whence = SEEK_SET;
    // F_OFD_GETLK asks whether a read lock over the whole file (offset 0, length 0) could be
    // placed. A conflicting write lock, such as a live service's, comes back as its type. Because
    // this is a new open file description, a lock this process holds through another descriptor
    // still conflicts. A failed query reads as not running.
    if (::fcntl(fd.get(), F_OFD_GETLK, &probe) != 0) {
        return false;
    }
    return probe.l_type != F_UNLCK;
}

bool delete_pending(const fs::path& dir) {
    struct stat info {};
    // Any entry with that name counts, whatever its type.
    return ::lstat((dir / "delete-pending").c_str(), &info) == 0;
}

std::optional<std::string> read_file(const fs::path& path) {
    // The check runs on the path before the open, and O_NOFOLLOW then refuses a symlink swapped in
    // between.
    if (!trusted_file(path)) {
        return std::nullopt;
    }
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        return std::nullopt;
    }
    std::string out;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        if (n == 0) {
            return out;
        }
        out.append(buffer, static_cast<std::size_t>(n));
        // Reading gives nullopt once the content passes 1 MiB (1 << 20 bytes), so a large file is
        // never held whole.
        if (out.size() > (1u << 20)) {
            return std::nullopt;
        }
    }
}

bool write_file(const fs::path& path, std::string_view data) {
    fs::path temp = path;
    // The pid suffix gives each process its own temporary name beside the target, such as
    // status.tmp4321. The unlink clears one left by an earlier process with the same pid, so the
    // O_EXCL open can succeed.
    temp += ".tmp" + std::to_string(::getpid());
    ::unlink(temp.c_str());
    // O_EXCL with O_NOFOLLOW refuses to write through anything already placed at the temporary
    // name.
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) {
        return false;
    }
    // The mode must not depend on the caller's umask: readers check it.
    ::fchmod(fd.get(), 0644);
    // A short write continues from where it stopped, because the written prefix is dropped.
    while (!data.empty()) {
        ssize_t n = ::write(fd.get(), data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            ::unlink(temp.c_str());
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    // The descriptor is closed before the rename. The rename then swaps the target in one step, so
    // a reader sees either the old file or the new one.
    fd = Fd();
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

std::string config_json(const ServiceConfig& config) {
    nlohmann::json json{
        {"name", config.name},
        {"display_name", config.display_name},
        {"service_type", config.service_type},
        {"start_type", config.start_type},
        {"error_control", config.error_control},
        {"binary_path", config.binary_path},
    };
    // The output is compact, and invalid UTF-8 in the strings is replaced instead of throwing, so
    // a name with stray bytes still serializes.
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<ServiceConfig> parse_config(std::string_view text) {
    try {
        // A parse error, a missing key or a value of the wrong type throws and becomes nullopt;
        // extra keys are ignored.
        auto json = nlohmann::json::parse(text);
        ServiceConfig config;
        config.name = json.at("name").get<std::string>();
        config.display_name = json.at("display_name").get<std::string>();
        config.service_type = json.at("service_type").get<std::uint32_t>();
        config.start_type = json.at("start_type").get<std::uint32_t>();
        config.error_control = json.at("error_control").get<std::uint32_t>();
        config.binary_path = json.at("binary_path").get<std::string>();
        return config;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string status_json(const ServiceStatus& status, long pid) {
    nlohmann::json json{
        {"service_type", status.service_type},
        {"current_state", status.current_state},
        {"controls_accepted", status.controls_accepted},
        {"win32_exit_code", status.win32_exit_code},
        {"service_specific_exit_code", status.service_specific_exit_code},
        {"check_point", status.check_point},
        {"wait_hint", status.wait_hint},
        {"pid", pid},
    };
    // This dump uses the default error handler, unlike config_json.
    return json.dump();
}

std::optional<ServiceStatus> parse_status(std::string_view text) {
    try {
        // The pid key that status_json writes is not read back.
        auto json = nlohmann::json::parse(text);
        ServiceStatus status;
        status.service_type = json.at("service_type").get<std::uint32_t>();
        status.current_state = json.at("current_state").get<std::uint32_t>();
        status.controls_accepted = json.at("controls_accepted").get<std::uint32_t>();
        status.win32_exit_code = json.at("win32_exit_code").get<std::uint32_t>();
        status.service_specific_exit_code = json.at("service_specific_exit_code").get<std::uint32_t>();
        status.check_point = json.at("check_point").get<std::uint32_t>();
        status.wait_hint = json.at("wait_hint").get<std::uint32_t>();
        return status;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool settle(const fs::path& dir) {
    struct stat info {};
    if (::lstat(dir.c_str(), &info) != 0) {
        // A folder that does not exist counts as settled.
        return true;
    }
    if (is_running(dir)) {
        return false;
    }
    // Records are only made and removed under the manager lock, so a folder without its registration is what
    // a creator or a removal that ended half-way left behind: no service, and in the way of a new one.
    struct stat config {};
    // Only ENOENT counts as unregistered; any other lstat failure leaves the folder in place.
    // Removal needs either a missing config or delete-pending, and only once the running check
    // above has passed.
    const bool unregistered = ::lstat((dir / "config").c_str(), &config) != 0 && errno == ENOENT;
    if (!unregistered && !delete_pending(dir)) {
        return false;
    }
    std::error_code ec;
    // remove_all reports through ec instead of throwing, so a partial removal returns false.
    fs::remove_all(dir, ec);
    return !ec;
}

} // namespace tolmar::service_store
