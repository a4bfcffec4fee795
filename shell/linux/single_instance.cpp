#include "shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

namespace tolmar::shell {

namespace {

constexpr std::size_t max_handover_bytes = 1 << 20;
constexpr int handover_timeout_ms = 3000;

std::string os_error_text(int code) {
    return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// A folder that only this user (or root) could have made: owned by the user and open to nobody else.
bool private_folder_of_user(const std::filesystem::path& folder) {
    struct stat info {};
    return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid() &&
           (info.st_mode & 077) == 0;
}

// Where the per-user folder goes: XDG_RUNTIME_DIR, else the user's runtime folder when the system made one
// (only root can create it), else the shared temporary folder.
std::filesystem::path socket_base() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') {
        return runtime;
    }
    const std::filesystem::path user_runtime = "/run/user/" + std::to_string(::getuid());
    if (private_folder_of_user(user_runtime)) {
        return user_runtime;
    }
    return "/tmp";
}

std::string folder_name(std::string_view identifier) {
    return std::string(identifier) + "-" + std::to_string(::getuid());
}

std::filesystem::path socket_folder(std::string_view identifier) {
    return socket_base() / folder_name(identifier);
}

// Whether `folder` is unusable because someone else put something there: another user's entry, or no folder.
bool taken_by_someone_else(const std::filesystem::path& folder) {
    struct stat info {};
    return ::lstat(folder.c_str(), &info) == 0 && (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid());
}

// The fresh private folders this user makes beside a taken one: "<name>.<random>", mode 0700, this user's. The
// ones that exist already come first, so later launches find the instance that listens in one of them.
std::vector<std::filesystem::path> fallback_folders(const std::filesystem::path& taken) {
    std::vector<std::filesystem::path> out;
    const std::string prefix = taken.filename().string() + ".";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(taken.parent_path(), ec)) {
        if (entry.path().filename().string().starts_with(prefix) && private_folder_of_user(entry.path())) {
            out.push_back(entry.path());
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::optional<std::filesystem::path> make_fallback_folder(const std::filesystem::path& taken) {
    std::string pattern = taken.string() + ".XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        return std::nullopt;
    }
    return std::filesystem::path(pattern);
}

// Creates the folder (mode 0700) and makes sure it is a real folder of this user that nobody else can enter.
Outcome<void> ensure_private_folder(const std::filesystem::path& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return shell_error("cannot create " + folder.string() + ": " + os_error_text(errno));
    }
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) {
        return shell_error("cannot inspect " + folder.string() + ": " + os_error_text(errno));
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 077) != 0) {
        return shell_error("refusing the instance folder " + folder.string() + ": not a private folder of this user");
    }
    return {};
}

Outcome<sockaddr_un> address_of(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.native().size() >= sizeof address.sun_path) {
        return shell_error("instance socket path is too long: " + path.string());
    }
    std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
    return address;
}

bool wait_fd(int fd, short events) {
    pollfd entry{fd, events, 0};
    int rc;
    do {
        rc = ::poll(&entry, 1, handover_timeout_ms);
    } while (rc < 0 && errno == EINTR);
    return rc > 0;
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        if (!wait_fd(fd, POLLOUT)) {
            return false;
        }
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Connects to a running instance and hands over. True when one took it; false when nobody listens.
bool hand_over(const sockaddr_un& address, const Handover& mine) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        return false;
    }
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return false;
    }
    // A listener answered: whatever happens with the message, that instance is the one that runs.
    if (write_all(fd.get(), encode_handover(mine))) {
        ::shutdown(fd.get(), SHUT_WR);
        char ack;
        if (wait_fd(fd.get(), POLLIN)) {
            [[maybe_unused]] auto n = ::recv(fd.get(), &ack, 1, 0);
        }
    }
    return true;
}

} // namespace

std::filesystem::path SingleInstanceGuard::socket_path(std::string_view identifier) {
    return socket_folder(identifier) / "instance.sock";
}

Outcome<std::unique_ptr<SingleInstanceGuard>> SingleInstanceGuard::acquire(std::string_view identifier,
                                                                           const Handover& mine) {
    auto folder = socket_folder(identifier);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return shell_error("cannot create " + folder.string() + ": " + os_error_text(errno));
    }
    if (taken_by_someone_else(folder)) {
        // Another user got there first (possible in the shared temporary folder): use a private folder of this
        // user's beside it, the one a running instance listens in if there is one, else a fresh one.
        auto candidates = fallback_folders(folder);
        for (const auto& candidate : candidates) {
            auto address = address_of(candidate / "instance.sock");
            if (address && hand_over(*address, mine)) {
                return std::unique_ptr<SingleInstanceGuard>();
            }
        }
        auto fallback = candidates.empty() ? make_fallback_folder(folder) : std::optional(candidates.front());
        if (!fallback) {
            return shell_error("cannot create a private folder beside " + folder.string() + ": " +
                               os_error_text(errno));
        }
        folder = *fallback;
    }
    if (auto ok = ensure_private_folder(folder); !ok) {
        return tl::unexpected(ok.error());
    }
    auto path = folder / "instance.sock";
    auto address = address_of(path);
    if (!address) {
        return tl::unexpected(address.error());
    }
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (hand_over(*address, mine)) {
            return std::unique_ptr<SingleInstanceGuard>();
        }
        Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (fd.get() < 0) {
            return shell_error("cannot create the instance socket: " + os_error_text(errno));
        }
        // Nobody listens: a socket file left there belongs to an instance that has ended.
        ::unlink(path.c_str());
        if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
            if (errno == EADDRINUSE) {
                continue; // another first launch won the race; hand over to it
            }
            return shell_error("cannot bind the instance socket: " + os_error_text(errno));
        }
        if (::listen(fd.get(), 8) != 0) {
            return shell_error("cannot listen on the instance socket: " + os_error_text(errno));
        }
        return std::unique_ptr<SingleInstanceGuard>(new SingleInstanceGuard(fd.release(), path));
    }
    return shell_error("cannot reach or replace the running instance");
}

SingleInstanceGuard::~SingleInstanceGuard() {
    ::close(fd_);
    ::unlink(path_.c_str());
}

std::vector<Handover> SingleInstanceGuard::accept_pending() {
    std::vector<Handover> handovers;
    for (;;) {
        Fd peer(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (peer.get() < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        ucred credentials{};
        socklen_t length = sizeof credentials;
        if (::getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
            credentials.uid != ::getuid()) {
            continue;
        }
        std::string text;
        char buffer[4096];
        bool complete = false;
        while (text.size() <= max_handover_bytes && wait_fd(peer.get(), POLLIN)) {
            ssize_t n = ::recv(peer.get(), buffer, sizeof buffer, 0);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
                continue;
            }
            if (n <= 0) {
                complete = n == 0;
                break;
            }
            text.append(buffer, static_cast<std::size_t>(n));
        }
        if (!complete) {
            continue;
        }
        if (auto handover = decode_handover(text)) {
            write_all(peer.get(), "1");
            handovers.push_back(std::move(*handover));
        }
    }
    return handovers;
}

} // namespace tolmar::shell
