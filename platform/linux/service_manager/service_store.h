// The service manager's records on disk, shared by the manager calls and the dispatcher inside a service.
//
// Layout under the root folder (TOLMAR_SERVICE_ROOT, default /var/lib/tolmar/services):
//   .lock                      held (flock) by every call that changes records; only root and the owner of the
//                              root folder can open it
//   <name in lower case>/      one folder per service (names are compared without regard to ASCII case)
//     config                   the registration, JSON
//     status                   the last status the service reported, JSON, replaced whole by a rename
//     delete-pending           present once the service was deleted while it still ran
//     running.lock             write-locked (OFD lock) by the service process for as long as it lives
//     control.sock             where the running service's dispatcher takes controls
//
// The manager starts the programs that records name, with the rights of the caller; so a record is trusted
// only when the root folder, the record folder and its files belong to root or the calling user and no one
// else may write to them. A record that fails the check is treated as refused, never read.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/service_control.h"

namespace tolmar::service_store {

// Environment variables through which the manager hands a started service its identity.
inline constexpr const char* root_variable = "TOLMAR_SERVICE_ROOT";
inline constexpr const char* name_variable = "TOLMAR_SERVICE_NAME";
// Descriptors a started service finds open: the listening control socket, the pipe on which its dispatcher
// tells the starter that it has connected, and the running lock.
inline constexpr int control_fd = 3;
inline constexpr int ready_fd = 4;
inline constexpr int lock_fd = 5;

std::filesystem::path root();
std::string folder_name(std::string_view service_name);
bool valid_name(std::string_view name);

// A descriptor that closes itself.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Owner and mode checks (see above); a missing path is not trusted.
bool trusted_dir(const std::filesystem::path& path);
bool trusted_file(const std::filesystem::path& path);
// Whether the calling user may change records under the root: it owns the root folder (or is root).
bool may_change(const std::filesystem::path& root);

// How long a manager call waits for another one to let go of the manager lock.
inline constexpr std::chrono::milliseconds lock_wait{10'000};

// Holds the manager lock while alive. The lock file is readable and writable by root and the owner of the root
// folder alone (mode 0600, owned by the folder's owner), so that no other user can hold it and stall the
// manager; a lock file that others could open is replaced before it is used. Fails with
// error_service_database_locked when the lock stays taken for `wait`, and with error_access_denied when the
// lock file cannot be opened. Without `create` a missing lock file (a root folder that is being removed) fails.
ServiceResult<Fd> lock_manager(const std::filesystem::path& root, bool create = true,
                               std::chrono::milliseconds wait = lock_wait);

// Whether a live process holds the record's running lock.
bool is_running(const std::filesystem::path& dir);
bool delete_pending(const std::filesystem::path& dir);

// Whole-file reads and writes inside a trusted record folder; writes go through a temporary file and a
// rename, so a reader never sees half a file.
std::optional<std::string> read_file(const std::filesystem::path& path);
bool write_file(const std::filesystem::path& path, std::string_view data);

std::string config_json(const ServiceConfig& config);
std::optional<ServiceConfig> parse_config(std::string_view json);
std::string status_json(const ServiceStatus& status, long pid);
std::optional<ServiceStatus> parse_status(std::string_view json);

// Removes a record folder whose service was deleted and has stopped, or one left without its registration by
// a creation or removal cut short. Call with the manager lock held. True when the record is gone (or was
// never there).
bool settle(const std::filesystem::path& dir);

} // namespace tolmar::service_store
