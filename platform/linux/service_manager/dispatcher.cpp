// The service side of the service control calls on Linux: the dispatcher a started program enters, the
// control-handler registration and the status reports.
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/linux/service_manager/service_store.h"
#include "platform/service_control.h"

namespace tolmar {
namespace fs = std::filesystem;
using service_store::Fd;

namespace {

constexpr std::uintptr_t status_handle_value = 1;

// What the one dispatcher of this process knows; guarded by `mutex`.
struct Dispatcher {
    std::mutex mutex;
    bool active = false;
    std::string name;
    fs::path root;
    fs::path dir;
    ServiceControlHandler handler = nullptr;
    void* context = nullptr;
    std::uint32_t controls_accepted = 0;
    std::uint32_t current_state = service_start_pending;
};

Dispatcher& dispatcher() {
    static Dispatcher instance;
    return instance;
}

std::atomic<bool> dispatcher_started{false};

tl::unexpected<ServiceControlError> failure(std::uint32_t code) {
    return tl::unexpected(ServiceControlError{code});
}

bool is_listening_unix_socket(int fd) {
    int value = 0;
    socklen_t size = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &value, &size) != 0 || value != 1) {
        return false;
    }
    size = sizeof value;
    return ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &value, &size) == 0 && value == AF_UNIX;
}

bool is_kind(int fd, mode_t kind) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 && (info.st_mode & S_IFMT) == kind;
}

// The bit of `controls_accepted` a control needs; 0 for the controls every service takes (interrogate) or
// that only its handler can judge.
std::uint32_t needed_bit(std::uint32_t control) {
    switch (control) {
    case service_control_stop:
        return service_accept_stop;
    case service_control_pause:
    case service_control_continue:
        return service_accept_pause_continue;
    case service_control_shutdown:
        return service_accept_shutdown;
    default:
        return 0;
    }
}

// Answers one control connection: only root and the service's own user may send controls.
void serve_control(int listener) {
    Fd channel(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (!channel) {
        return;
    }
    timeval timeout{5, 0};
    ::setsockopt(channel.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(channel.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    std::uint32_t answer = error_success;
    ucred peer{};
    socklen_t size = sizeof peer;
    std::uint32_t control = 0;
    if (::getsockopt(channel.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
        (peer.uid != 0 && peer.uid != ::geteuid())) {
        answer = error_access_denied;
    } else if (::recv(channel.get(), &control, sizeof control, MSG_WAITALL) != sizeof control) {
        return;
    } else {
        ServiceControlHandler handler = nullptr;
        void* context = nullptr;
        std::uint32_t accepted = 0;
        {
            auto& d = dispatcher();
            std::lock_guard guard(d.mutex);
            handler = d.handler;
            context = d.context;
            accepted = d.controls_accepted;
        }
        const std::uint32_t bit = needed_bit(control);
        if (handler == nullptr) {
            answer = error_service_cannot_accept_ctrl;
        } else if (bit != 0 && (accepted & bit) == 0) {
            answer = error_invalid_service_control;
        } else {
            answer = handler(control, 0, nullptr, context);
        }
    }
    ::send(channel.get(), &answer, sizeof answer, MSG_NOSIGNAL);
}

} // namespace

ServiceResult<void> start_service_ctrl_dispatcher(std::string_view name, ServiceMainFunction service_main) {
    // Started by the manager means: our service's name in the environment and the manager's three
    // descriptors open. A program started any other way has none of that.
    const char* started_as = std::getenv(service_store::name_variable);
    if (service_main == nullptr || started_as == nullptr ||
        service_store::folder_name(started_as) != service_store::folder_name(name) ||
        !is_listening_unix_socket(service_store::control_fd) || !is_kind(service_store::ready_fd, S_IFIFO) ||
        !is_kind(service_store::lock_fd, S_IFREG)) {
        return failure(error_failed_service_controller_connect);
    }
    if (dispatcher_started.exchange(true)) {
        return failure(error_service_already_running);
    }
    const std::string service_name = started_as;
    const fs::path root = service_store::root();
    // Nothing of this reaches the programs the service starts.
    ::unsetenv(service_store::name_variable);
    for (int fd : {service_store::control_fd, service_store::ready_fd, service_store::lock_fd}) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    Fd listener(service_store::control_fd);
    Fd running_lock(service_store::lock_fd);
    {
        auto& d = dispatcher();
        std::lock_guard guard(d.mutex);
        d.active = true;
        d.name = service_name;
        d.root = root;
        d.dir = root / service_store::folder_name(service_name);
    }

    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) {
        return failure(error_failed_service_controller_connect);
    }
    Fd wake_read(wake[0]);
    Fd wake_write(wake[1]);

    std::thread service_thread;
    try {
        service_thread = std::thread([&] {
            try {
                service_main({service_name});
            } catch (...) {
                // A service entry must not throw; its end is the service's end either way.
            }
            const char done = 'D';
            [[maybe_unused]] ssize_t n = ::write(wake_write.get(), &done, 1);
        });
    } catch (const std::system_error&) {
        // No service thread: the starter sees the program end without connecting.
        return failure(error_failed_service_controller_connect);
    }

    // Tell the starter that the service has connected.
    {
        Fd ready(service_store::ready_fd);
        const char message = 'R';
        [[maybe_unused]] ssize_t n = ::write(ready.get(), &message, 1);
    }

    for (;;) {
        pollfd entries[2] = {{listener.get(), POLLIN, 0}, {wake_read.get(), POLLIN, 0}};
        int rc = ::poll(entries, 2, -1);
        if (rc < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if ((entries[1].revents & (POLLIN | POLLHUP)) != 0) {
            break;
        }
        if ((entries[0].revents & POLLIN) != 0) {
            serve_control(listener.get());
        }
    }
    service_thread.join();

    fs::path dir;
    bool report_stopped = false;
    {
        auto& d = dispatcher();
        std::lock_guard guard(d.mutex);
        d.active = false;
        d.handler = nullptr;
        dir = d.dir;
        report_stopped = d.current_state != service_stopped;
    }
    listener = Fd();
    // The running lock goes while the manager lock is held, so a deletion either saw the service running and
    // left the mark that is looked for here, or sees it stopped and removes the record itself.
    // A process that ends after its record and the whole folder went creates nothing in their place.
    auto lock = service_store::lock_manager(root, false);
    if (!lock) {
        return {};
    }
    // The record may be gone, or even be a new service's by now; only our own is tidied. Ours is the one whose
    // running lock we hold open (so its inode cannot have been reused).
    struct stat held {};
    struct stat found {};
    const bool ours = ::fstat(running_lock.get(), &held) == 0 && ::lstat((dir / "running.lock").c_str(), &found) == 0 &&
                      held.st_ino == found.st_ino && held.st_dev == found.st_dev;
    running_lock = Fd();
    if (!ours) {
        return {};
    }
    if (service_store::delete_pending(dir)) {
        std::error_code ec;
        fs::remove_all(dir, ec);
    } else {
        if (report_stopped) {
            // The service ended without saying so; its process is ending now.
            service_store::write_file(dir / "status", service_store::status_json(ServiceStatus{}, ::getpid()));
        }
        ::unlink((dir / "control.sock").c_str());
    }
    return {};
}

ServiceResult<ServiceStatusHandle> register_service_ctrl_handler_ex(std::string_view name,
                                                                    ServiceControlHandler handler, void* context) {
    auto& d = dispatcher();
    std::lock_guard guard(d.mutex);
    if (!d.active || service_store::folder_name(name) != service_store::folder_name(d.name)) {
        return failure(error_service_not_in_exe);
    }
    if (handler == nullptr) {
        return failure(error_invalid_parameter);
    }
    d.handler = handler;
    d.context = context;
    return ServiceStatusHandle{status_handle_value};
}

ServiceResult<void> set_service_status(ServiceStatusHandle handle, const ServiceStatus& status) {
    fs::path dir;
    {
        auto& d = dispatcher();
        std::lock_guard guard(d.mutex);
        if (!d.active || handle.value != status_handle_value) {
            return failure(6); // ERROR_INVALID_HANDLE
        }
        d.controls_accepted = status.controls_accepted;
        d.current_state = status.current_state;
        dir = d.dir;
    }
    if (!service_store::write_file(dir / "status", service_store::status_json(status, ::getpid()))) {
        return failure(error_access_denied);
    }
    return {};
}

} // namespace tolmar
