// The service control calls on Windows: the service control manager (OpenSCManagerW, CreateServiceW, ...) on
// the manager side, and the dispatcher, control handler and status reports on the service side. Names go in
// as UTF-16; failures keep the call's GetLastError code.
#include "platform/service_control.h"

#include <cstdint>
#include <vector>

#include <windows.h>

#include "platform/windows/win32.h"

namespace tolmar {

// Owns one manager or service handle and closes it once when destroyed; copying is deleted so no
// second copy can close the same handle again.
struct ServiceHandle::State {
    SC_HANDLE handle = nullptr;

    State(const State&) = delete;
    State& operator=(const State&) = delete;
    explicit State(SC_HANDLE opened) : handle(opened) {}
    ~State() {
        if (handle != nullptr) {
            ::CloseServiceHandle(handle);
        }
    }
};

// These are defined here rather than in the header because destroying or moving the unique_ptr
// needs State to be a complete type, which it is only in this file.
ServiceHandle::ServiceHandle() = default;
ServiceHandle::ServiceHandle(std::unique_ptr<State> state) : state_(std::move(state)) {}
ServiceHandle::ServiceHandle(ServiceHandle&&) noexcept = default;
ServiceHandle& ServiceHandle::operator=(ServiceHandle&&) noexcept = default;
ServiceHandle::~ServiceHandle() = default;

// Assigning an empty handle destroys the old State, which closes its handle; on a handle that is
// already empty this does nothing.
void close_service_handle(ServiceHandle& handle) {
    handle = ServiceHandle();
}

namespace {

tl::unexpected<ServiceControlError> failure(DWORD code) {
    return tl::unexpected(ServiceControlError{code});
}

tl::unexpected<ServiceControlError> last_failure() {
    return failure(::GetLastError());
}

// An empty ServiceHandle yields nullptr, which is passed on to the manager call unchanged.
SC_HANDLE native(const ServiceHandle& handle) {
    return handle.state() != nullptr ? handle.state()->handle : nullptr;
}

// A name or command line for the manager: UTF-16 without an embedded NUL.
std::optional<std::wstring> manager_text(std::string_view text) {
    auto wide = win32::to_wide(text);
    // A wide C string ends at its first NUL, so "svc\0x" would reach the manager as "svc"; such
    // text is refused rather than cut short.
    if (!wide || wide->find(L'\0') != std::wstring::npos) {
        return std::nullopt;
    }
    return wide;
}

ServiceResult<ServiceHandle> wrap(SC_HANDLE opened) {
    // GetLastError is read straight away, before any other call can overwrite the code of the
    // failed open or create.
    if (opened == nullptr) {
        return last_failure();
    }
    return ServiceHandle(std::make_unique<ServiceHandle::State>(opened));
}

// The one service this process runs, as the dispatcher and the control handler need it. A service program
// runs its dispatcher once, so one set of these per process is all there is.
struct RunningService {
    // Must outlive the dispatcher, because the service table points into this string's buffer.
    std::wstring name;
    ServiceMainFunction main = nullptr;
    ServiceControlHandler handler = nullptr;
    void* context = nullptr;
};

// A function-local static, so it exists before the first dispatcher or handler call whenever that
// comes.
RunningService& running_service() {
    static RunningService service;
    return service;
}

void WINAPI service_main_entry(DWORD argc, LPWSTR* argv) {
    try {
        std::vector<std::string> args;
        for (DWORD i = 0; i < argc; ++i) {
            // Each argument is converted lossily to UTF-8, and a null entry becomes an empty
            // string.
            args.push_back(
                win32::from_wide_lossy(argv[i] != nullptr ? std::wstring_view(argv[i]) : std::wstring_view()));
        }
        running_service().main(std::move(args));
    } catch (...) {
        // Nothing may leave the service entry; its end is the service's end either way.
    }
}

DWORD WINAPI control_handler_entry(DWORD control, DWORD event_type, LPVOID event_data, LPVOID context) {
    // The context is the RunningService pointer given at registration; the caller's own context
    // travels in its context field.
    const auto* service = static_cast<const RunningService*>(context);
    try {
        return service->handler(control, event_type, event_data, service->context);
    } catch (...) {
        // An exception from the handler is reported to the manager as a control not handled.
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

} // namespace

ServiceResult<ServiceHandle> open_sc_manager(std::uint32_t access) {
    // Null machine and database names mean the local machine's active database.
    return wrap(::OpenSCManagerW(nullptr, nullptr, access));
}

ServiceResult<ServiceHandle> create_service(const ServiceHandle& manager, const ServiceConfig& config,
                                            std::uint32_t access) {
    const auto name = manager_text(config.name);
    const auto display_name = manager_text(config.display_name);
    const auto binary_path = manager_text(config.binary_path);
    // If any one of the three texts fails to convert or holds a NUL, no call is made.
    if (!name || !display_name || !binary_path) {
        return failure(ERROR_INVALID_PARAMETER);
    }
    // The five trailing nulls leave the load order group, tag, dependencies, account and password
    // unset.
    return wrap(::CreateServiceW(native(manager), name->c_str(), display_name->c_str(), access, config.service_type,
                                 config.start_type, config.error_control, binary_path->c_str(), nullptr, nullptr,
                                 nullptr, nullptr, nullptr));
}

ServiceResult<ServiceHandle> open_service(const ServiceHandle& manager, std::string_view name, std::uint32_t access) {
    const auto wide_name = manager_text(name);
    if (!wide_name) {
        // Here a bad name is reported as ERROR_INVALID_NAME, where create_service reports
        // ERROR_INVALID_PARAMETER.
        return failure(ERROR_INVALID_NAME);
    }
    return wrap(::OpenServiceW(native(manager), wide_name->c_str(), access));
}

ServiceResult<void> start_service(const ServiceHandle& service) {
    if (!::StartServiceW(native(service), 0, nullptr)) {
        return last_failure();
    }
    return {};
}

ServiceResult<void> control_service(const ServiceHandle& service, std::uint32_t control) {
    // The status that ControlService fills in is discarded; only success or failure is returned.
    SERVICE_STATUS status{};
    if (!::ControlService(native(service), control, &status)) {
        return last_failure();
    }
    return {};
}

ServiceResult<void> delete_service(const ServiceHandle& service) {
    if (!::DeleteService(native(service))) {
        return last_failure();
    }
    return {};
}

ServiceResult<ServiceStatus> query_service_status(const ServiceHandle& service) {
    SERVICE_STATUS status{};
    if (!::QueryServiceStatus(native(service), &status)) {
        return last_failure();
    }
    // The fields are listed in the same order set_service_status reads them back.
    return ServiceStatus{status.dwServiceType,
                         status.dwCurrentState,
                         status.dwControlsAccepted,
                         status.dwWin32ExitCode,
                         status.dwServiceSpecificExitCode,
                         status.dwCheckPoint,
                         status.dwWaitHint};
}

ServiceResult<std::string> query_service_binary_path(const ServiceHandle& service) {
    // Asked for its size first, then read; asked again should the registration have grown in between.
    DWORD needed = 0;
    // Elements of uint64 keep QUERY_SERVICE_CONFIGW and the pointers inside it suitably aligned.
    std::vector<std::uint64_t> buffer;
    for (int attempt = 0; attempt < 4; ++attempt) {
        // The first attempt passes nullptr and size 0, so that the call reports the size it needs.
        auto* config = buffer.empty() ? nullptr : reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
        const auto size = static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t));
        if (::QueryServiceConfigW(native(service), config, size, &needed)) {
            if (config->lpBinaryPathName == nullptr) {
                return std::string();
            }
            // A text that is not valid UTF-16 would name another file: refused, never mended.
            auto text = win32::from_wide(config->lpBinaryPathName);
            if (!text) {
                return failure(ERROR_NO_UNICODE_TRANSLATION);
            }
            return std::move(*text);
        }
        const DWORD code = ::GetLastError();
        if (code != ERROR_INSUFFICIENT_BUFFER) {
            return failure(code);
        }
        // Rounds up to whole elements: a need of 100 bytes gives 100/8+1 = 13 elements, which is
        // 104 bytes.
        buffer.assign(needed / sizeof(std::uint64_t) + 1, 0);
    }
    // Still too small after four attempts, so the last code is returned.
    return failure(ERROR_INSUFFICIENT_BUFFER);
}

ServiceResult<void> start_service_ctrl_dispatcher(std::string_view name, ServiceMainFunction service_main) {
    auto wide_name = manager_text(name);
    if (!wide_name || service_main == nullptr) {
        return failure(ERROR_INVALID_PARAMETER);
    }
    auto& service = running_service();
    // A second dispatcher in the same process is refused; main is cleared again only when the
    // dispatcher fails to start.
    if (service.main != nullptr) {
        return failure(ERROR_SERVICE_ALREADY_RUNNING);
    }
    service.name = std::move(*wide_name);
    service.main = service_main;
    // The table points into service.name, which is static and so outlives the call.
    SERVICE_TABLE_ENTRYW table[] = {{service.name.data(), service_main_entry}, {nullptr, nullptr}};
    // Returns once the service has stopped; fails at once when the manager did not start this program.
    if (!::StartServiceCtrlDispatcherW(table)) {
        const DWORD code = ::GetLastError();
        // Clearing main lets a later attempt start the dispatcher again, and makes handler
        // registration fail.
        service.main = nullptr;
        return failure(code);
    }
    return {};
}

ServiceResult<ServiceStatusHandle> register_service_ctrl_handler_ex(std::string_view name,
                                                                    ServiceControlHandler handler, void* context) {
    const auto wide_name = manager_text(name);
    if (!wide_name || handler == nullptr) {
        return failure(ERROR_INVALID_PARAMETER);
    }
    auto& service = running_service();
    // Only inside service_main: the dispatcher of this process is running that very service.
    if (service.main == nullptr) {
        return failure(ERROR_SERVICE_NOT_IN_EXE);
    }
    // The handler and context are stored before registering, since control_handler_entry reads
    // them through the &service pointer passed as its context.
    service.handler = handler;
    service.context = context;
    const SERVICE_STATUS_HANDLE handle =
        ::RegisterServiceCtrlHandlerExW(wide_name->c_str(), control_handler_entry, &service);
    if (handle == nullptr) {
        return last_failure();
    }
    // The native handle is carried as an integer so that callers see no Windows types;
    // set_service_status turns it back.
    return ServiceStatusHandle{reinterpret_cast<std::uintptr_t>(handle)};
}

ServiceResult<void> set_service_status(ServiceStatusHandle handle, const ServiceStatus& status) {
    SERVICE_STATUS native_status{};
    native_status.dwServiceType = status.service_type;
    native_status.dwCurrentState = status.current_state;
    native_status.dwControlsAccepted = status.controls_accepted;
    native_status.dwWin32ExitCode = status.win32_exit_code;
    native_status.dwServiceSpecificExitCode = status.service_specific_exit_code;
    native_status.dwCheckPoint = status.check_point;
    native_status.dwWaitHint = status.wait_hint;
    if (!::SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(handle.value), &native_status)) {
        return last_failure();
    }
    return {};
}

} // namespace tolmar
