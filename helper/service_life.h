// The helper's life as the service TolmarHelper: its entry, called by the service dispatcher on a thread of
// its own, and its control handler, called on the dispatcher's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "helper/command_worker.h"
#include "platform/service_control.h"

namespace tolmar {

inline constexpr const char* helper_service_name = "TolmarHelper";

// What the control handler is registered with.
struct ControlContext {
    StopFlag stop;
};

// What service_main does with the service control manager and which worker it runs; the service uses the
// defaults, tests their own.
struct ServiceLifeSteps {
    // Registers control_handler with `context`; none when the registration fails.
    std::function<std::optional<ServiceStatusHandle>(ControlContext* context)> register_handler;
    // Reports a status; a failure is ignored.
    std::function<void(ServiceStatusHandle, const ServiceStatus&)> report;
    std::function<void(const StopFlag&)> worker;

    static ServiceLifeSteps for_service();
};

// Registers control_handler, reports running, runs command_worker until a stop or shutdown control, reports
// stopped, also when the worker ended by an exception (nothing leaves this function). Returns at once,
// reporting nothing, when the handler cannot be registered. The start arguments are not used.
void service_main(std::vector<std::string> args);
void service_main(const ServiceLifeSteps& steps);

// Stop and shutdown set the stop flag; interrogate does nothing; every other control is not implemented.
// Returns at once; never waits for the worker.
std::uint32_t control_handler(std::uint32_t control, std::uint32_t event_type, void* event_data, void* context);

} // namespace tolmar
