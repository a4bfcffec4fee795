#include "helper/service_life.h"

#include <memory>
#include <optional>

#include "platform/service_control.h"

namespace tolmar {
namespace {

ServiceStatus status_of(std::uint32_t state, std::uint32_t controls) {
    ServiceStatus status;
    status.service_type = service_win32_own_process;
    status.current_state = state;
    status.controls_accepted = controls;
    return status;
}

} // namespace

std::uint32_t control_handler(std::uint32_t control, std::uint32_t, void*, void* context) {
    switch (control) {
    case service_control_stop:
    case service_control_shutdown:
        static_cast<ControlContext*>(context)->stop->store(true);
        return error_success;
    case service_control_interrogate:
        return error_success;
    default:
        return error_call_not_implemented;
    }
}

ServiceLifeSteps ServiceLifeSteps::for_service() {
    ServiceLifeSteps steps;
    steps.register_handler = [](ControlContext* context) -> std::optional<ServiceStatusHandle> {
        auto handle = register_service_ctrl_handler_ex(helper_service_name, control_handler, context);
        if (!handle) {
            return std::nullopt;
        }
        return *handle;
    };
    steps.report = [](ServiceStatusHandle handle, const ServiceStatus& status) {
        (void)set_service_status(handle, status);
    };
    steps.worker = [](const StopFlag& stop) { command_worker(stop); };
    return steps;
}

void service_main(std::vector<std::string>) {
    service_main(ServiceLifeSteps::for_service());
}

void service_main(const ServiceLifeSteps& steps) {
    // Set once the handler is registered: from then on every way out reports the service stopped, an exception
    // from the worker too, so the manager never keeps a service as running whose worker has ended.
    std::optional<ServiceStatusHandle> handle;
    try {
        auto stop = std::make_shared<std::atomic<bool>>(false);
        // The dispatcher may still deliver a control while this function returns, so the handler's context
        // lives as long as the process.
        static std::unique_ptr<ControlContext> context;
        context = std::make_unique<ControlContext>(ControlContext{stop});

        handle = steps.register_handler(context.get());
        if (!handle) {
            return;
        }
        steps.report(*handle, status_of(service_running, service_accept_stop | service_accept_shutdown));
        steps.worker(stop);
    } catch (...) {
        // Nothing may leave the service entry; the stopped report below ends the service.
    }
    if (handle) {
        try {
            steps.report(*handle, status_of(service_stopped, 0));
        } catch (...) {
            // As above: a report that fails is ignored.
        }
    }
}

} // namespace tolmar
