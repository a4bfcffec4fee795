// The manager side of the service control calls on Linux: records under the root folder (service_store.h),
// programs started detached, controls sent over the service's control socket.
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/linux/safe_from_others.h"
#include "platform/linux/service_manager/command_line.h"
#include "platform/linux/service_manager/service_store.h"
#include "platform/service_control.h"

extern char** environ;

namespace tolmar {
namespace fs = std::filesystem;
using service_store::Fd;

struct ServiceHandle::State {
    fs::path root;
    std::uint32_t access = 0;
    bool is_service = false;
    std::string name; // services only
    fs::path dir;     // services only
};

ServiceHandle::ServiceHandle() = default;
ServiceHandle::ServiceHandle(std::unique_ptr<State> state) : state_(std::move(state)) {}
ServiceHandle::ServiceHandle(ServiceHandle&&) noexcept = default;
ServiceHandle& ServiceHandle::operator=(ServiceHandle&&) noexcept = default;
ServiceHandle::~ServiceHandle() = default;

void close_service_handle(ServiceHandle& handle) {
    handle = ServiceHandle();
}

namespace {

constexpr auto start_timeout = std::chrono::seconds(30);
constexpr auto control_timeout = std::chrono::seconds(30);

tl::unexpected<ServiceControlError> failure(std::uint32_t code) {
    return tl::unexpected(ServiceControlError{code});
}

const ServiceHandle::State* manager_state(const ServiceHandle& handle) {
    auto* state = handle.state();
    return (state != nullptr && !state->is_service) ? state : nullptr;
}

const ServiceHandle::State* service_state(const ServiceHandle& handle) {
    auto* state = handle.state();
    return (state != nullptr && state->is_service) ? state : nullptr;
}

// A path to a file in `dir` short enough for a socket address, whatever the length of `dir`.
struct SocketPath {
    Fd dir;
    std::string path;
};

std::optional<SocketPath> socket_path(const fs::path& dir) {
    Fd fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        return std::nullopt;
    }
    std::string path = "/proc/self/fd/" + std::to_string(fd.get()) + "/control.sock";
    return SocketPath{std::move(fd), std::move(path)};
}

bool fill_address(sockaddr_un& address, const std::string& path) {
    address = {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

bool write_status(const fs::path& dir, std::uint32_t state) {
    ServiceStatus status;
    status.current_state = state;
    return service_store::write_file(dir / "status", service_store::status_json(status, 0));
}

std::uint32_t reported_state(const fs::path& dir) {
    auto text = service_store::read_file(dir / "status");
    auto status = text ? service_store::parse_status(*text) : std::nullopt;
    return status ? status->current_state : service_stopped;
}

// The environment of the started program: ours, with the service's identity set.
std::vector<std::string> service_environment(const fs::path& root, const std::string& name) {
    std::vector<std::string> out;
    const std::string root_prefix = std::string(service_store::root_variable) + "=";
    const std::string name_prefix = std::string(service_store::name_variable) + "=";
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        if (text.starts_with(root_prefix) || text.starts_with(name_prefix)) {
            continue;
        }
        out.emplace_back(text);
    }
    out.push_back(root_prefix + root.string());
    out.push_back(name_prefix + name);
    return out;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& text : texts) {
        out.push_back(text.data());
    }
    out.push_back(nullptr);
    return out;
}

// The program a record names, as the path to start: resolved from the root folder, where the started program
// begins, with every link followed. The manager runs it with the caller's rights, often root's, so it is refused
// when anyone but root and the caller could have put it there or could turn a link on the way elsewhere: the
// file, every folder above it and every link on the way must belong to one of them, and no one else may write
// to the file or to a folder (unless the folder is sticky, as /tmp is, where no one else can replace what is in
// it). A group may write only when it is root's or the caller's.
ServiceResult<std::string> program_to_start(const std::string& program) {
    const auto check = [&](const fs::path& entry) {
        struct stat info {};
        return ::lstat(entry.c_str(), &info) == 0 && safe_from_others(info);
    };

    const fs::path absolute = fs::path("/") / program;
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(absolute.c_str(), nullptr), &std::free);
    if (!resolved) {
        return failure(errno == ENOENT || errno == ENOTDIR ? 2u : error_access_denied);
    }
    // The way as written, links included, then the place it leads to.
    fs::path prefix;
    for (const auto& part : absolute) {
        prefix /= part;
        if (!check(prefix)) {
            return failure(error_access_denied);
        }
    }
    const fs::path path(resolved.get());
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || !safe_from_others(info)) {
        return failure(error_access_denied);
    }
    for (fs::path folder = path.parent_path();; folder = folder.parent_path()) {
        if (!check(folder)) {
            return failure(error_access_denied);
        }
        if (folder == folder.root_path()) {
            return path.string();
        }
    }
}

// Starts `program` with `argv` as a detached process (new session, parent init) with the null device on its
// standard streams and the three service descriptors in place. Returns the read end of the ready pipe.
ServiceResult<Fd> spawn_detached(const std::string& program, std::vector<std::string> argv,
                                 std::vector<std::string> env, int listen_fd, int lock_file) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        return failure(error_access_denied);
    }
    Fd ready_read(ready[0]);
    Fd ready_write(ready[1]);
    auto argv_pointers = pointers(argv);
    auto env_pointers = pointers(env);

    pid_t middle = ::fork();
    if (middle < 0) {
        return failure(error_access_denied);
    }
    if (middle == 0) {
        // Only async-signal-safe calls from here on.
        ::setsid();
        pid_t service = ::fork();
        if (service != 0) {
            ::_exit(service < 0 ? 1 : 0);
        }
        int null_fd = ::open("/dev/null", O_RDWR);
        if (null_fd < 0) {
            ::_exit(127);
        }
        // Move our descriptors above the fixed slots first, so the dup2 calls below cannot overwrite them.
        int listen_copy = ::fcntl(listen_fd, F_DUPFD, 10);
        int ready_copy = ::fcntl(ready_write.get(), F_DUPFD, 10);
        int lock_copy = ::fcntl(lock_file, F_DUPFD, 10);
        int null_copy = ::fcntl(null_fd, F_DUPFD, 10);
        if (listen_copy < 0 || ready_copy < 0 || lock_copy < 0 || null_copy < 0) {
            ::_exit(127);
        }
        if (::dup2(null_copy, 0) < 0 || ::dup2(null_copy, 1) < 0 || ::dup2(null_copy, 2) < 0 ||
            ::dup2(listen_copy, service_store::control_fd) < 0 || ::dup2(ready_copy, service_store::ready_fd) < 0 ||
            ::dup2(lock_copy, service_store::lock_fd) < 0) {
            ::_exit(127);
        }
        ::close_range(service_store::lock_fd + 1, ~0U, 0);
        if (::chdir("/") != 0) {
            ::_exit(127);
        }
        ::execve(program.c_str(), argv_pointers.data(), env_pointers.data());
        char message[1 + sizeof(int)];
        message[0] = 'E';
        int code = errno;
        std::memcpy(message + 1, &code, sizeof code);
        [[maybe_unused]] ssize_t n = ::write(service_store::ready_fd, message, sizeof message);
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    return ready_read;
}

// Waits for the started program's dispatcher to say that it has connected.
ServiceResult<void> wait_ready(const Fd& ready) {
    const auto deadline = std::chrono::steady_clock::now() + start_timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return failure(error_service_request_timeout);
        }
        pollfd entry{ready.get(), POLLIN, 0};
        int rc = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR) {
            continue;
        }
        if (rc <= 0) {
            return failure(error_service_request_timeout);
        }
        char message[1 + sizeof(int)] = {};
        ssize_t n = ::read(ready.get(), message, sizeof message);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n >= 1 && message[0] == 'R') {
            return {};
        }
        if (n >= 1 && message[0] == 'E') {
            int code = 0;
            std::memcpy(&code, message + 1, sizeof code);
            return failure(code == ENOENT ? 2u : error_access_denied);
        }
        // The program ended (or closed the pipe) without connecting.
        return failure(error_service_request_timeout);
    }
}

} // namespace

ServiceResult<ServiceHandle> open_sc_manager(std::uint32_t access) {
    auto state = std::make_unique<ServiceHandle::State>();
    state->root = service_store::root();
    state->access = access;
    struct stat info {};
    const bool exists = ::lstat(state->root.c_str(), &info) == 0;
    if ((access & sc_manager_create_service) != 0) {
        if (!exists) {
            std::error_code ec;
            fs::create_directories(state->root, ec);
            if (ec) {
                return failure(error_access_denied);
            }
            ::chmod(state->root.c_str(), 0755);
        }
        if (!service_store::may_change(state->root)) {
            return failure(error_access_denied);
        }
    }
    if ((exists || (access & sc_manager_create_service) != 0) && !service_store::trusted_dir(state->root)) {
        return failure(error_access_denied);
    }
    return ServiceHandle(std::move(state));
}

ServiceResult<ServiceHandle> create_service(const ServiceHandle& manager, const ServiceConfig& config,
                                            std::uint32_t access) {
    const auto* state = manager_state(manager);
    if (state == nullptr) {
        return failure(error_invalid_parameter);
    }
    if ((state->access & sc_manager_create_service) == 0 || !service_store::may_change(state->root)) {
        return failure(error_access_denied);
    }
    if (!service_store::valid_name(config.name)) {
        return failure(error_invalid_name);
    }
    if (config.binary_path.empty()) {
        return failure(error_invalid_parameter);
    }
    auto lock = service_store::lock_manager(state->root);
    if (!lock) {
        return tl::unexpected(lock.error());
    }
    fs::path dir = state->root / service_store::folder_name(config.name);
    if (!service_store::settle(dir)) {
        return failure(service_store::delete_pending(dir) ? error_service_marked_for_delete : error_service_exists);
    }
    if (::mkdir(dir.c_str(), 0755) != 0) {
        return failure(errno == EEXIST ? error_service_exists : error_access_denied);
    }
    ::chmod(dir.c_str(), 0755);
    if (!write_status(dir, service_stopped) ||
        !service_store::write_file(dir / "config", service_store::config_json(config))) {
        std::error_code ec;
        fs::remove_all(dir, ec);
        return failure(error_access_denied);
    }
    auto service = std::make_unique<ServiceHandle::State>();
    service->root = state->root;
    service->access = access;
    service->is_service = true;
    service->name = config.name;
    service->dir = std::move(dir);
    return ServiceHandle(std::move(service));
}

ServiceResult<ServiceHandle> open_service(const ServiceHandle& manager, std::string_view name, std::uint32_t access) {
    const auto* state = manager_state(manager);
    if (state == nullptr) {
        return failure(error_invalid_parameter);
    }
    if (!service_store::valid_name(name)) {
        return failure(error_invalid_name);
    }
    fs::path dir = state->root / service_store::folder_name(name);
    struct stat info {};
    if (::lstat(dir.c_str(), &info) != 0) {
        return failure(error_service_does_not_exist);
    }
    if (!service_store::trusted_dir(state->root) || !service_store::trusted_dir(dir)) {
        return failure(error_access_denied);
    }
    auto config_text = service_store::read_file(dir / "config");
    auto config = config_text ? service_store::parse_config(*config_text) : std::nullopt;
    if (!config) {
        return failure(error_service_does_not_exist);
    }
    if (service_store::delete_pending(dir) && !service_store::is_running(dir)) {
        // Deleted and stopped: gone, whether or not this caller may tidy the folder away.
        if (service_store::may_change(state->root)) {
            if (auto lock = service_store::lock_manager(state->root)) {
                service_store::settle(dir);
            }
        }
        return failure(error_service_does_not_exist);
    }
    const std::uint32_t changing = service_start | service_stop | service_delete;
    if ((access & changing) != 0 && !service_store::may_change(state->root)) {
        return failure(error_access_denied);
    }
    auto service = std::make_unique<ServiceHandle::State>();
    service->root = state->root;
    service->access = access;
    service->is_service = true;
    service->name = config->name;
    service->dir = std::move(dir);
    return ServiceHandle(std::move(service));
}

ServiceResult<void> start_service(const ServiceHandle& handle) {
    const auto* state = service_state(handle);
    if (state == nullptr) {
        return failure(error_invalid_parameter);
    }
    if ((state->access & service_start) == 0) {
        return failure(error_access_denied);
    }
    std::optional<Fd> ready;
    {
        auto lock = service_store::lock_manager(state->root);
        if (!lock) {
            return tl::unexpected(lock.error());
        }
        if (!service_store::trusted_dir(state->root) || !service_store::trusted_dir(state->dir)) {
            return failure(error_access_denied);
        }
        auto config_text = service_store::read_file(state->dir / "config");
        auto config = config_text ? service_store::parse_config(*config_text) : std::nullopt;
        if (!config) {
            return failure(error_service_does_not_exist);
        }
        if (service_store::delete_pending(state->dir)) {
            return failure(error_service_marked_for_delete);
        }
        if (service_store::is_running(state->dir)) {
            return failure(error_service_already_running);
        }
        auto argv = split_command_line(config->binary_path);
        if (argv.empty()) {
            return failure(2);
        }
        auto program = program_to_start(argv.front());
        if (!program) {
            return tl::unexpected(program.error());
        }

        // The running lock, taken here so that no second start can slip in; the started program inherits it.
        Fd lock_file(::open((state->dir / "running.lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
        struct flock whole {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        if (!lock_file || ::fcntl(lock_file.get(), F_OFD_SETLK, &whole) != 0) {
            return failure(error_service_already_running);
        }
        auto where = socket_path(state->dir);
        sockaddr_un address{};
        if (!where || !fill_address(address, where->path)) {
            return failure(error_access_denied);
        }
        ::unlink((state->dir / "control.sock").c_str());
        Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!listener || ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener.get(), 8) != 0) {
            return failure(error_access_denied);
        }
        ::chmod((state->dir / "control.sock").c_str(), 0600);
        write_status(state->dir, service_start_pending);

        auto spawned = spawn_detached(*program, std::move(argv), service_environment(state->root, config->name),
                                      listener.get(), lock_file.get());
        if (!spawned) {
            write_status(state->dir, service_stopped);
            return tl::unexpected(spawned.error());
        }
        ready = std::move(*spawned);
    }
    auto connected = wait_ready(*ready);
    if (!connected) {
        // The program failed to start or to connect. One that failed is about to end: give it a moment, so
        // that the caller finds the service stopped for good; one that lingers holds the running lock.
        if (connected.error().code != error_service_request_timeout || !service_store::is_running(state->dir)) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (service_store::is_running(state->dir) && std::chrono::steady_clock::now() < deadline) {
                ::usleep(5000);
            }
        }
        write_status(state->dir, service_stopped);
    }
    return connected;
}

ServiceResult<void> control_service(const ServiceHandle& handle, std::uint32_t control) {
    const auto* state = service_state(handle);
    if (state == nullptr) {
        return failure(error_invalid_parameter);
    }
    if (control == service_control_stop && (state->access & service_stop) == 0) {
        return failure(error_access_denied);
    }
    if (!service_store::is_running(state->dir) || reported_state(state->dir) == service_stopped) {
        return failure(error_service_not_active);
    }
    auto where = socket_path(state->dir);
    sockaddr_un address{};
    if (!where || !fill_address(address, where->path)) {
        return failure(error_service_not_active);
    }
    Fd channel(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!channel || ::connect(channel.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return failure(errno == EACCES ? error_access_denied : error_service_not_active);
    }
    timeval timeout{static_cast<time_t>(control_timeout.count()), 0};
    ::setsockopt(channel.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(channel.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    if (::send(channel.get(), &control, sizeof control, MSG_NOSIGNAL) != sizeof control) {
        return failure(error_service_request_timeout);
    }
    std::uint32_t answer = 0;
    ssize_t n;
    do {
        n = ::recv(channel.get(), &answer, sizeof answer, MSG_WAITALL);
    } while (n < 0 && errno == EINTR);
    if (n != sizeof answer) {
        return failure(error_service_request_timeout);
    }
    if (answer != error_success) {
        return failure(answer);
    }
    return {};
}

ServiceResult<void> delete_service(const ServiceHandle& handle) {
    const auto* state = service_state(handle);
    if (state == nullptr) {
        return failure(error_invalid_parameter);
    }
    if ((state->access & service_delete) == 0) {
        return failure(error_access_denied);
    }
    auto lock = service_store::lock_manager(state->root);
    if (!lock) {
        return tl::unexpected(lock.error());
    }
    struct stat info {};
    if (::lstat(state->dir.c_str(), &info) != 0) {
        return failure(error_service_does_not_exist);
    }
    if (service_store::delete_pending(state->dir)) {
        return failure(error_service_marked_for_delete);
    }
    // A service that has reported its stop goes at once, even while its process is still ending.
    if (service_store::is_running(state->dir) && reported_state(state->dir) != service_stopped) {
        if (!service_store::write_file(state->dir / "delete-pending", "")) {
            return failure(error_access_denied);
        }
        return {};
    }
    std::error_code ec;
    fs::remove_all(state->dir, ec);
    if (ec) {
        return failure(error_access_denied);
    }
    return {};
}

ServiceResult<ServiceStatus> query_service_status(const ServiceHandle& handle) {
    const auto* state = service_state(handle);
    if (state == nullptr) {
        return failure(error_invalid_parameter);
    }
    struct stat info {};
    if (::lstat(state->dir.c_str(), &info) != 0) {
        return failure(error_service_does_not_exist);
    }
    ServiceStatus status;
    if (auto text = service_store::read_file(state->dir / "status")) {
        if (auto parsed = service_store::parse_status(*text)) {
            status = *parsed;
        }
    }
    // A process that ended without its last report has stopped all the same.
    if (status.current_state != service_stopped && !service_store::is_running(state->dir)) {
        status.current_state = service_stopped;
        status.controls_accepted = 0;
    }
    return status;
}

ServiceResult<std::string> query_service_binary_path(const ServiceHandle& handle) {
    const auto* state = service_state(handle);
    if (state == nullptr) {
        return failure(error_invalid_parameter);
    }
    if ((state->access & service_query_config) == 0) {
        return failure(error_access_denied);
    }
    struct stat info {};
    if (::lstat(state->dir.c_str(), &info) != 0) {
        return failure(error_service_does_not_exist);
    }
    // The record counts only as open_service found it: in a folder no one but root and the caller could change.
    if (!service_store::trusted_dir(state->root) || !service_store::trusted_dir(state->dir)) {
        return failure(error_access_denied);
    }
    const fs::path config_path = state->dir / "config";
    if (::lstat(config_path.c_str(), &info) != 0) {
        return failure(error_service_does_not_exist);
    }
    // A registration that is there but cannot be trusted or read tells nothing: refused, never taken as none.
    auto config_text = service_store::read_file(config_path);
    auto config = config_text ? service_store::parse_config(*config_text) : std::nullopt;
    if (!config) {
        return failure(error_access_denied);
    }
    return config->binary_path;
}

} // namespace tolmar
