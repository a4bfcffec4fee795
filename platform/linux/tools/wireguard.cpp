// Stand-in of WireGuard for Windows' wireguard.exe, with its two switches:
//   /installtunnelservice CONF   checks the configuration (a regular file of at most 64 KiB, its name no link)
//                                and registers and starts the tunnel service
//                                WireGuardTunnel$<file name without .conf>, replacing one of that name;
//   /uninstalltunnelservice NAME stops and removes WireGuardTunnel$NAME, failing when there is none.
// Both end with exit code 0, or with a message on standard error and exit code 1. The tunnel service is this
// program again, started by the service manager with /tunnelservice CONF; it runs until it is stopped and
// creates no network adapter.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/text.h"
#include "platform/linux/service_manager/command_line.h"
#include "platform/service_control.h"
#include "platform/system.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// How long remove_service waits for the service manager to let go of a stopped and deleted
// service.
constexpr auto removal_wait = 15s;
// 65536 bytes. A configuration of exactly this size is accepted; one byte more is refused.
constexpr std::size_t max_config_bytes = 64 * 1024;

int fail(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    return 1;
}

// A tunnel name has 1 to 32 characters, each a letter, a digit or one of _ = + . -. So tolmar
// passes, while "a b" and anything with a slash fail.
bool valid_tunnel_name(std::string_view name) {
    if (name.empty() || name.size() > 32) {
        return false;
    }
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '=' || c == '+' || c == '.' || c == '-';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// For example, tolmar becomes WireGuardTunnel$tolmar.
std::string service_name(std::string_view tunnel) {
    return "WireGuardTunnel$" + std::string(tunnel);
}

// Whether the text has an [Interface] section with a PrivateKey, which every usable configuration needs.
bool looks_like_configuration(const std::string& text) {
    std::istringstream lines(text);
    std::string line;
    bool in_interface = false;
    // Every section header resets in_interface, so a PrivateKey counts only inside [Interface];
    // one under [Peer] is ignored.
    while (std::getline(lines, line)) {
        std::string_view trimmed = tolmar::trim_ascii_whitespace(line);
        if (trimmed.starts_with("[")) {
            in_interface = trimmed == "[Interface]";
        } else if (in_interface && trimmed.starts_with("PrivateKey")) {
            // 10 is the length of "PrivateKey". The rest must be "=" followed by a non-blank
            // value, so "PrivateKey =" alone does not count.
            std::string_view rest = tolmar::trim_ascii_whitespace(trimmed.substr(10));
            if (rest.starts_with("=") && !tolmar::trim_ascii_whitespace(rest.substr(1)).empty()) {
                return true;
            }
        }
    }
    return false;
}

// Polls every 50 ms until the predicate holds. Returns false only when the deadline passes with
// the predicate still false.
bool wait_until(auto predicate, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// Stops and removes the service and waits until the manager has let it go. False when it did not go in time.
bool remove_service(const tolmar::ServiceHandle& manager, const std::string& name) {
    // A service that cannot be opened counts as removed only when it does not exist; any other
    // open error returns false.
    auto service = tolmar::open_service(manager, name,
                                        tolmar::service_stop | tolmar::service_delete | tolmar::service_query_status);
    if (!service) {
        return service.error().code == tolmar::error_service_does_not_exist;
    }
    (void)tolmar::control_service(*service, tolmar::service_control_stop);
    (void)tolmar::delete_service(*service);
    tolmar::close_service_handle(*service);
    // The stop and delete results are ignored; this wait decides the result, ending once opening
    // the service reports that it does not exist.
    return wait_until(
        [&] {
            auto again = tolmar::open_service(manager, name, tolmar::service_query_status);
            return !again && again.error().code == tolmar::error_service_does_not_exist;
        },
        removal_wait);
}

// The configuration, read from the file opened once: without following a link at its name and without waiting
// on a FIFO (this program runs elevated, on a path a user named), and only a regular file of at most
// max_config_bytes.
std::optional<std::string> read_configuration(const fs::path& path, std::string& reason) {
    // O_NOFOLLOW makes open fail with ELOOP when the final name is a link. O_NONBLOCK lets a FIFO
    // open without waiting for a writer. The type and size checks then run on this one descriptor,
    // so the path cannot be swapped between the checks and the read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        reason = errno == ELOOP ? "it is a link" : std::strerror(errno);
        return std::nullopt;
    }
    // Closes the descriptor on every return below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        reason = std::strerror(errno);
        return std::nullopt;
    }
    if (!S_ISREG(info.st_mode)) {
        reason = "not a regular file";
        return std::nullopt;
    }
    // fstat's size rejects an oversized file before any read. The loop below checks the size
    // again, because the file can grow after fstat.
    if (info.st_size > static_cast<off_t>(max_config_bytes)) {
        reason = "larger than 64 KiB";
        return std::nullopt;
    }
    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // An interrupted read is retried; a read of 0 bytes is end of file.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            reason = std::strerror(errno);
            return std::nullopt;
        }
        if (n == 0) {
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(n));
        // Reading stops once more than 65536 bytes have arrived, whatever fstat reported.
        if (text.size() > max_config_bytes) {
            reason = "larger than 64 KiB";
            return std::nullopt;
        }
    }
}

// Checks run in order: file contents, then file name, then own path; only then is any same-named
// service replaced and the new one created and started. A failed check returns before the service
// manager is opened.
int install(const fs::path& config_path) {
    std::string reason;
    const auto text = read_configuration(config_path, reason);
    if (!text) {
        return fail("Unable to read configuration " + config_path.string() + ": " + reason);
    }
    if (!looks_like_configuration(*text)) {
        return fail("Invalid configuration " + config_path.string() + ": no [Interface] section with a PrivateKey");
    }
    // The stem is the tunnel name, so /x/tolmar.conf gives tolmar. A file not ending in .conf, or
    // a stem refused by valid_tunnel_name, is rejected.
    if (config_path.extension() != ".conf" || !valid_tunnel_name(config_path.stem().string())) {
        return fail("Invalid tunnel name: " + config_path.stem().string());
    }
    const std::string name = service_name(config_path.stem().string());
    auto self = tolmar::current_exe_path();
    if (!self) {
        return fail("Unable to determine own path");
    }
    auto manager = tolmar::open_sc_manager(tolmar::sc_manager_connect | tolmar::sc_manager_create_service);
    if (!manager) {
        return fail("Unable to open the service manager: access denied");
    }
    // Any service of this name is removed first, so installing over a running tunnel starts a new
    // process.
    if (!remove_service(*manager, name)) {
        return fail("Tunnel service " + name + " is still being removed");
    }
    tolmar::ServiceConfig config;
    config.name = name;
    config.display_name = "WireGuard Tunnel: " + config_path.stem().string();
    // The service runs this same program with /tunnelservice and the absolute configuration path.
    // Each part is quoted as one command-line argument, so blanks stay inside it.
    config.binary_path = tolmar::quote_command_line_argument(self->string()) + " /tunnelservice " +
                         tolmar::quote_command_line_argument(fs::absolute(config_path).string());
    auto service = tolmar::create_service(
        *manager, config, tolmar::service_start | tolmar::service_query_status | tolmar::service_delete);
    if (!service) {
        return fail("Unable to create tunnel service " + name);
    }
    // A service that fails to start is deleted again, so no half-installed tunnel is left.
    if (auto started = tolmar::start_service(*service); !started) {
        (void)tolmar::delete_service(*service);
        return fail("Unable to start tunnel service " + name);
    }
    // Waits up to 10 s for the service to report running, so a query made right after install sees
    // RUNNING.
    wait_until(
        [&] {
            auto status = tolmar::query_service_status(*service);
            return status && status->current_state == tolmar::service_running;
        },
        10s);
    return 0;
}

// Checks the name first. A service that does not exist fails with "is not installed"; any other
// open failure reads as access denied.
int uninstall(const std::string& tunnel) {
    if (!valid_tunnel_name(tunnel)) {
        return fail("Invalid tunnel name: " + tunnel);
    }
    auto manager = tolmar::open_sc_manager(tolmar::sc_manager_connect);
    if (!manager) {
        return fail("Unable to open the service manager: access denied");
    }
    const std::string name = service_name(tunnel);
    // Opened only to tell a missing service from other failures; remove_service opens its own
    // handle with stop and delete rights.
    auto service = tolmar::open_service(*manager, name, tolmar::service_query_status);
    if (!service) {
        return fail(service.error().code == tolmar::error_service_does_not_exist
                        ? "Tunnel service " + name + " is not installed"
                        : "Unable to open tunnel service " + name + ": access denied");
    }
    if (!remove_service(*manager, name)) {
        return fail("Unable to remove tunnel service " + name);
    }
    return 0;
}

// The tunnel service itself.
std::string tunnel_service_name;
// The mutex, condition variable and stop_requested are shared by tunnel_control and tunnel_main.
// The handler sets the flag under the mutex and notifies, and tunnel_main waits for it.
std::mutex stop_mutex;
std::condition_variable stop_signal;
bool stop_requested = false;

// Stop and shutdown both wake tunnel_main. Interrogate succeeds with nothing to do, and every
// other control gets error_call_not_implemented.
std::uint32_t tunnel_control(std::uint32_t control, std::uint32_t, void*, void*) {
    if (control == tolmar::service_control_stop || control == tolmar::service_control_shutdown) {
        std::lock_guard guard(stop_mutex);
        stop_requested = true;
        stop_signal.notify_all();
        return tolmar::error_success;
    }
    return control == tolmar::service_control_interrogate ? tolmar::error_success : tolmar::error_call_not_implemented;
}

// Registers the handler, reports running with stop and shutdown accepted, blocks until a stop
// arrives, then reports stopped. If registration fails it returns without reporting any status.
void tunnel_main(std::vector<std::string>) {
    auto handle = tolmar::register_service_ctrl_handler_ex(tunnel_service_name, tunnel_control, nullptr);
    if (!handle) {
        return;
    }
    tolmar::ServiceStatus status;
    status.current_state = tolmar::service_running;
    status.controls_accepted = tolmar::service_accept_stop | tolmar::service_accept_shutdown;
    (void)tolmar::set_service_status(*handle, status);
    {
        std::unique_lock lock(stop_mutex);
        // The predicate form also catches a stop that arrived before the wait began, and it
        // ignores spurious wakeups.
        stop_signal.wait(lock, [] { return stop_requested; });
    }
    status.current_state = tolmar::service_stopped;
    status.controls_accepted = 0;
    (void)tolmar::set_service_status(*handle, status);
}

int run_tunnel_service(const fs::path& config_path) {
    // Derived the same way install named the service, from the configuration file's stem, so the
    // dispatcher's name matches the registered service.
    tunnel_service_name = service_name(config_path.stem().string());
    if (auto run = tolmar::start_service_ctrl_dispatcher(tunnel_service_name, tunnel_main); !run) {
        return fail("Unable to run as a service: this switch is for the service manager only");
    }
    return 0;
}

} // namespace

// Needs exactly one switch and its argument; anything else prints the usage line and exits 1.
int main(int argc, char** argv) {
    if (argc == 3) {
        const std::string_view command = argv[1];
        if (command == "/installtunnelservice") {
            return install(argv[2]);
        }
        if (command == "/uninstalltunnelservice") {
            return uninstall(argv[2]);
        }
        if (command == "/tunnelservice") {
            return run_tunnel_service(argv[2]);
        }
    }
    return fail("Usage: wireguard /installtunnelservice CONFIG_PATH | /uninstalltunnelservice TUNNEL_NAME");
}
