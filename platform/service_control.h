// The service control manager: registering, starting, stopping and removing services, and the calls a
// service program makes to run as one (dispatcher, control handler, status reports). One header, one
// implementation per OS: Windows calls its service control manager; Linux has a small manager of our own in
// platform/linux/service_manager.
//
// Every failing call gives a ServiceControlError. Its text is always "IO error in winapi call"; the code (a
// Windows system error code, also on Linux) is kept for the tools and tests that tell failures apart.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace tolmar {

// Service types, start types, error controls.
inline constexpr std::uint32_t service_win32_own_process = 0x10;
inline constexpr std::uint32_t service_auto_start = 2;
inline constexpr std::uint32_t service_demand_start = 3;
inline constexpr std::uint32_t service_error_normal = 1;

// Access rights on the manager.
inline constexpr std::uint32_t sc_manager_connect = 0x1;
inline constexpr std::uint32_t sc_manager_create_service = 0x2;

// Access rights on a service.
inline constexpr std::uint32_t service_query_config = 0x1;
inline constexpr std::uint32_t service_query_status = 0x4;
inline constexpr std::uint32_t service_start = 0x10;
inline constexpr std::uint32_t service_stop = 0x20;
inline constexpr std::uint32_t service_pause_continue = 0x40;
inline constexpr std::uint32_t service_interrogate = 0x80;
inline constexpr std::uint32_t service_delete = 0x10000;

// States.
inline constexpr std::uint32_t service_stopped = 1;
inline constexpr std::uint32_t service_start_pending = 2;
inline constexpr std::uint32_t service_stop_pending = 3;
inline constexpr std::uint32_t service_running = 4;

// Controls, and the bits of `controls_accepted` that let them through.
inline constexpr std::uint32_t service_control_stop = 1;
inline constexpr std::uint32_t service_control_pause = 2;
inline constexpr std::uint32_t service_control_continue = 3;
inline constexpr std::uint32_t service_control_interrogate = 4;
inline constexpr std::uint32_t service_control_shutdown = 5;
inline constexpr std::uint32_t service_accept_stop = 0x1;
inline constexpr std::uint32_t service_accept_pause_continue = 0x2;
inline constexpr std::uint32_t service_accept_shutdown = 0x4;

// System error codes the calls give (the Windows values).
inline constexpr std::uint32_t error_success = 0;
inline constexpr std::uint32_t error_access_denied = 5;
inline constexpr std::uint32_t error_invalid_parameter = 87;
inline constexpr std::uint32_t error_call_not_implemented = 120;
inline constexpr std::uint32_t error_invalid_name = 123;
inline constexpr std::uint32_t error_invalid_service_control = 1052;
inline constexpr std::uint32_t error_service_request_timeout = 1053;
inline constexpr std::uint32_t error_service_database_locked = 1055;
inline constexpr std::uint32_t error_service_already_running = 1056;
inline constexpr std::uint32_t error_service_does_not_exist = 1060;
inline constexpr std::uint32_t error_service_cannot_accept_ctrl = 1061;
inline constexpr std::uint32_t error_service_not_active = 1062;
inline constexpr std::uint32_t error_failed_service_controller_connect = 1063;
inline constexpr std::uint32_t error_service_marked_for_delete = 1072;
inline constexpr std::uint32_t error_service_exists = 1073;
inline constexpr std::uint32_t error_service_not_in_exe = 1083;

struct ServiceControlError {
    std::uint32_t code = 0;

    std::string text() const { return "IO error in winapi call"; }
};

template <typename T> using ServiceResult = tl::expected<T, ServiceControlError>;

// A handle to the manager or to one service (Windows: an SC_HANDLE, closed with CloseServiceHandle).
// Move-only; closed when destroyed.
class ServiceHandle {
public:
    struct State; // defined by each implementation

    ServiceHandle();
    explicit ServiceHandle(std::unique_ptr<State> state);
    ServiceHandle(ServiceHandle&&) noexcept;
    ServiceHandle& operator=(ServiceHandle&&) noexcept;
    ~ServiceHandle();

    explicit operator bool() const { return state_ != nullptr; }
    State* state() const { return state_.get(); }

private:
    std::unique_ptr<State> state_;
};

// What a service is registered with.
struct ServiceConfig {
    std::string name;
    std::string display_name;
    std::uint32_t service_type = service_win32_own_process;
    std::uint32_t start_type = service_demand_start;
    std::uint32_t error_control = service_error_normal;
    // The command line that starts the service program: the program's path (quoted by the Windows
    // command-line rules when it needs it), optionally followed by arguments.
    std::string binary_path;
};

struct ServiceStatus {
    std::uint32_t service_type = service_win32_own_process;
    std::uint32_t current_state = service_stopped;
    std::uint32_t controls_accepted = 0;
    std::uint32_t win32_exit_code = 0;
    std::uint32_t service_specific_exit_code = 0;
    std::uint32_t check_point = 0;
    std::uint32_t wait_hint = 0;
};

// Connects to the manager of the local computer (default database) with `access`.
[[nodiscard]] ServiceResult<ServiceHandle> open_sc_manager(std::uint32_t access);

// Registers a new service and opens it with `access`. Fails when a service of that name exists, also one
// whose deletion waits for it to stop.
[[nodiscard]] ServiceResult<ServiceHandle> create_service(const ServiceHandle& manager, const ServiceConfig& config,
                                                          std::uint32_t access);

[[nodiscard]] ServiceResult<ServiceHandle> open_service(const ServiceHandle& manager, std::string_view name,
                                                        std::uint32_t access);

// Starts the service's program with no arguments. Returns once the program has connected to the manager
// through its dispatcher (or failed to).
[[nodiscard]] ServiceResult<void> start_service(const ServiceHandle& service);

// Sends a control to the running service and returns once its control handler has answered.
[[nodiscard]] ServiceResult<void> control_service(const ServiceHandle& service, std::uint32_t control);

// Marks the service for deletion; the registration goes once the service has stopped (at once when it is not
// running).
[[nodiscard]] ServiceResult<void> delete_service(const ServiceHandle& service);

[[nodiscard]] ServiceResult<ServiceStatus> query_service_status(const ServiceHandle& service);

// The command line the service is started with, as registered (QueryServiceConfigW's binary path name), as
// UTF-8. The handle needs service_query_config.
[[nodiscard]] ServiceResult<std::string> query_service_binary_path(const ServiceHandle& service);

// Closes the handle now (the destructor does the same).
void close_service_handle(ServiceHandle& handle);

// The entry of a service: called on a thread of the dispatcher's with the service's start arguments.
using ServiceMainFunction = void (*)(std::vector<std::string> args);

// Runs the service `name` of this program: connects to the manager, calls `service_main` on a new thread
// and delivers controls to the registered handler on the calling thread until the service has ended. Fails
// at once when the program was not started by the manager as that service.
[[nodiscard]] ServiceResult<void> start_service_ctrl_dispatcher(std::string_view name,
                                                                ServiceMainFunction service_main);

// A control handler: the control code, its event type and data, and the context given at registration.
// Returns a system error code (error_success when handled). Called on the dispatcher's thread.
using ServiceControlHandler = std::uint32_t (*)(std::uint32_t control, std::uint32_t event_type, void* event_data,
                                                void* context);

// Identifies the running service for status reports; it needs no closing.
struct ServiceStatusHandle {
    std::uintptr_t value = 0;
};

// Registers the control handler of the running service `name`; only valid inside service_main.
[[nodiscard]] ServiceResult<ServiceStatusHandle>
register_service_ctrl_handler_ex(std::string_view name, ServiceControlHandler handler, void* context);

[[nodiscard]] ServiceResult<void> set_service_status(ServiceStatusHandle handle, const ServiceStatus& status);

} // namespace tolmar
