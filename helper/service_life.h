// The helper's life as the service TolmarHelper: its entry, called by the service dispatcher on a thread of
// its own, and its control handler, called on the dispatcher's thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "helper/command_worker.h"

namespace tolmar {

inline constexpr const char* helper_service_name = "TolmarHelper";

// What the control handler is registered with.
struct ControlContext {
    StopFlag stop;
};

// Registers control_handler, reports running, runs command_worker until a stop or shutdown control, reports
// stopped. Returns at once, reporting nothing, when the handler cannot be registered. The start arguments
// are not used.
void service_main(std::vector<std::string> args);

// Stop and shutdown set the stop flag; interrogate does nothing; every other control is not implemented.
// Returns at once; never waits for the worker.
std::uint32_t control_handler(std::uint32_t control, std::uint32_t event_type, void* event_data, void* context);

} // namespace tolmar
