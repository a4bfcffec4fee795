// Every field of a service's status report, in order: type, state, accepted controls, the two exit codes,
// checkpoint and wait hint; a test failure (and all zeros) when the manager gives no report.
#pragma once

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "platform/service_control.h"

namespace tolmar::test {

inline std::vector<std::uint32_t> status_fields(const ServiceHandle& service) {
    auto status = query_service_status(service);
    EXPECT_TRUE(status.has_value());
    const ServiceStatus s = status.value_or(ServiceStatus{});
    return std::vector<std::uint32_t>{
        s.service_type, s.current_state, s.controls_accepted, s.win32_exit_code, s.service_specific_exit_code,
        s.check_point,  s.wait_hint};
}

} // namespace tolmar::test
