/*
 * Checks the helper's service life cycle through injected steps rather than a real service control
 * manager. It covers the control handler's answer and stop flag for each control code, and
 * service_main's two status reports around the worker however that worker ends. It also covers
 * repair_service's folder check, uninstall and paced install retries, and the quoting of the
 * registered program path. Each case builds fresh lambdas that record into local vectors and
 * counters, so the order of calls the code under test makes is read back from them.
 */
#include <array>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "helper/command_worker.h"
#include "helper/service_install.h"
#include "helper/service_life.h"
#include "platform/service_control.h"

namespace tolmar {
namespace {

// One control code sent to the handler, the value the handler must return for it, and whether it
// must raise the stop flag.
struct ControlCase {
    std::string_view name;
    std::uint32_t control;
    std::uint32_t expected_result;
    bool sets_stop;
};

TEST(ControlHandler, stop_and_shutdown_set_the_flag_and_nothing_else_does) {
    // Codes 1 and 5 return 0 and raise the flag, and code 4 returns 0 but leaves it down. Every
    // other code here, 0 and 200 included, returns 120 and leaves the flag down.
    const std::array<ControlCase, 8> cases{{
        {"stop", 1, 0, true},
        {"shutdown", 5, 0, true},
        {"interrogate", 4, 0, false},
        {"pause", 2, 120, false},
        {"continue", 3, 120, false},
        {"param change", 6, 120, false},
        {"no meaning", 0, 120, false},
        {"user-defined", 200, 120, false},
    }};
    for (const auto& c : cases) {
        // A fresh flag for each case, so a flag raised by one case cannot make a later case pass.
        ControlContext context{std::make_shared<std::atomic<bool>>(false)};
        // The handler reads its state only through the last argument; the event type and event
        // data are passed as 0 and null.
        EXPECT_EQ(control_handler(c.control, 0, nullptr, &context), c.expected_result) << c.name;
        EXPECT_EQ(context.stop->load(), c.sets_stop) << c.name;
    }
}

TEST(ServiceMain, returns_without_a_dispatcher) {
    // Outside the dispatcher the handler cannot be registered: service_main returns at once.
    service_main(std::vector<std::string>{});
    // Reaching this line is the whole check: the call must return rather than hang or throw.
    SUCCEED();
}

TEST(ServiceMain, reports_stopped_however_the_worker_ends) {
    struct Case {
        std::string_view name;
        std::function<void()> worker_end;
    };
    // The reports must be the same for all three endings, so service_main has to catch whatever
    // the worker throws, even a plain int.
    const std::array<Case, 3> cases{{
        {"returns", [] {}},
        {"throws an exception", [] { throw std::runtime_error("worker failed"); }},
        {"throws something else", [] { throw 7; }},
    }};
    for (const auto& c : cases) {
        std::vector<ServiceStatus> reports;
        bool worker_ran = false;
        ServiceLifeSteps steps;
        // The handle value 42 is checked again in report, which shows that service_main passes the
        // handle it got from registration to each report.
        steps.register_handler = [&](ControlContext* context) -> std::optional<ServiceStatusHandle> {
            EXPECT_NE(context, nullptr);
            return ServiceStatusHandle{42};
        };
        steps.report = [&](ServiceStatusHandle handle, const ServiceStatus& status) {
            EXPECT_EQ(handle.value, 42u);
            reports.push_back(status);
        };
        // The flag must still be down when the worker starts, since no stop has been sent.
        steps.worker = [&](const StopFlag& stop) {
            worker_ran = true;
            EXPECT_FALSE(stop->load());
            c.worker_end();
        };
        service_main(steps);
        EXPECT_TRUE(worker_ran) << c.name;
        // Exactly two reports are expected: running before the worker, stopped after it. ASSERT
        // ends the case here so the indexes below stay in range.
        ASSERT_EQ(reports.size(), 2u) << c.name;
        EXPECT_EQ(reports[0].current_state, service_running) << c.name;
        EXPECT_EQ(reports[0].controls_accepted, 5u) << c.name;
        EXPECT_EQ(reports[1].current_state, service_stopped) << c.name;
        EXPECT_EQ(reports[1].controls_accepted, 0u) << c.name;
        EXPECT_EQ(reports[1].service_type, 0x10u) << c.name;
        // The exit code stays 0 even when the worker threw, so a failing worker is not reported to
        // the manager as an error.
        EXPECT_EQ(reports[1].win32_exit_code, 0u) << c.name;
    }

    // Without a registered handler nothing is reported and the worker does not run.
    ServiceLifeSteps unregistered;
    int reports = 0;
    bool worker_ran = false;
    unregistered.register_handler = [](ControlContext*) -> std::optional<ServiceStatusHandle> { return std::nullopt; };
    unregistered.report = [&](ServiceStatusHandle, const ServiceStatus&) { ++reports; };
    unregistered.worker = [&](const StopFlag&) { worker_ran = true; };
    service_main(unregistered);
    EXPECT_EQ(reports, 0);
    EXPECT_FALSE(worker_ran);
}

// failures_before_success counts install failures before the first success; expected_sleeps counts
// the 250 ms pauses requested.
struct RepairCase {
    std::string_view name;
    int failures_before_success; // -1: every attempt fails
    bool uninstall_fails;
    bool expected_ok;
    std::string_view expected_error;
    int expected_attempts;
    int expected_sleeps;
};

TEST(RepairService, retries_installation_and_reports_the_last_failure) {
    // The attempts outlast the longest stop of an old service: its wireguard run, answer and turn.
    const WorkerSettings worker;
    // The whole retry window must outlast an old service's stop, or a repair could give up while
    // the old one still runs. The last case's error "attempt 140" ties repair_attempts to 140,
    // giving 140 × 250 ms = 35 s.
    EXPECT_GT(std::chrono::milliseconds(250) * repair_attempts,
              worker.wireguard_timeout + worker.turn_pause + std::chrono::seconds(2));
    // A pause follows each failed install, the last one included: 3 failures then a success give 4
    // attempts and 3 sleeps. An uninstall failure does not stop the repair.
    const std::array<RepairCase, 4> cases{{
        {"nothing registered: uninstall fails, first attempt succeeds", 0, true, true, "", 1, 0},
        {"old service still stopping", 3, false, true, "", 4, 3},
        {"last attempt succeeds", repair_attempts - 1, false, true, "", repair_attempts, repair_attempts - 1},
        {"every attempt fails", -1, false, false, "attempt 140", repair_attempts, repair_attempts},
    }};
    for (const auto& c : cases) {
        std::vector<std::string> calls;
        int attempts = 0;
        int sleeps = 0;
        RepairSteps steps;
        steps.check_folder = [&]() -> HelperOutcome {
            calls.push_back("check");
            return {};
        };
        steps.uninstall = [&]() -> HelperOutcome {
            calls.push_back("uninstall");
            if (c.uninstall_fails) {
                return tl::unexpected(std::string("IO error in winapi call"));
            }
            return {};
        };
        steps.install = [&]() -> HelperOutcome {
            calls.push_back("install");
            ++attempts;
            // Attempts count from 1, so with failures_before_success 3, attempts 1 to 3 fail and
            // attempt 4 succeeds; with -1 no attempt succeeds.
            if (c.failures_before_success >= 0 && attempts > c.failures_before_success) {
                return {};
            }
            // Each failure names its attempt, so the error left after all attempts fail shows that
            // repair_service returns the last one.
            return tl::unexpected("attempt " + std::to_string(attempts));
        };
        steps.sleep = [&](std::chrono::milliseconds pause) {
            EXPECT_EQ(pause, std::chrono::milliseconds(250)) << c.name;
            ++sleeps;
        };
        const auto outcome = repair_service(steps);
        EXPECT_EQ(outcome.has_value(), c.expected_ok) << c.name;
        if (!outcome) {
            EXPECT_EQ(outcome.error(), c.expected_error) << c.name;
        }
        EXPECT_EQ(attempts, c.expected_attempts) << c.name;
        EXPECT_EQ(sleeps, c.expected_sleeps) << c.name;
        // Whatever the outcome, the folder check comes first and uninstall second, before any
        // install.
        ASSERT_GE(calls.size(), 2u);
        EXPECT_EQ(calls[0], "check") << c.name;
        EXPECT_EQ(calls[1], "uninstall") << c.name;
    }
}

TEST(RepairService, a_refused_folder_fails_the_repair_and_leaves_the_service_alone) {
    std::vector<std::string> calls;
    RepairSteps steps;
    steps.check_folder = [&]() -> HelperOutcome {
        calls.push_back("check");
        return tl::unexpected(std::string("/home/x/Downloads is not safe to run the service from"));
    };
    steps.uninstall = [&]() -> HelperOutcome {
        calls.push_back("uninstall");
        return {};
    };
    steps.install = [&]() -> HelperOutcome {
        calls.push_back("install");
        return {};
    };
    steps.sleep = [&](std::chrono::milliseconds) { calls.push_back("sleep"); };
    const auto outcome = repair_service(steps);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), "/home/x/Downloads is not safe to run the service from");
    // Only the check ran, and its refusal came back word for word: no uninstall, install or sleep
    // follows a refused folder.
    EXPECT_EQ(calls, std::vector<std::string>{"check"});
}

struct PathCase {
    std::string_view path;
    std::string_view expected;
};

TEST(ServiceBinaryPath, quotes_paths_that_need_it) {
    // A path holding a blank, tab, vertical tab or newline is wrapped in quotes, and a path with
    // none of these comes back unchanged. Inside quotes each quote gets a backslash, and in the
    // last case the trailing backslash is doubled while the one before x stays single.
    const std::array<PathCase, 6> cases{{
        {"/opt/tolmar/tolmar-helper", "/opt/tolmar/tolmar-helper"},
        {"C:\\Program Files\\TolmarVPN\\tolmar-helper.exe", "\"C:\\Program Files\\TolmarVPN\\tolmar-helper.exe\""},
        {"/a\tb/x", "\"/a\tb/x\""},
        {"/a\vb/x", "\"/a\vb/x\""},
        {"/a\nb/x", "\"/a\nb/x\""},
        {"/say \"hi\"\\x\\", "\"/say \\\"hi\\\"\\x\\\\\""},
    }};
    for (const auto& c : cases) {
        EXPECT_EQ(service_binary_path(std::string(c.path)), c.expected) << c.path;
    }
}

} // namespace
} // namespace tolmar
