/*
 * The helper's command-line entry and its service registration. helper_main picks install,
 * uninstall or repair by the first argument and otherwise hands the process to the service
 * dispatcher; each path returns a HelperOutcome whose error text is printed with a prefix.
 * Installing first checks the program's folder, then registers an auto-start, own-process service
 * under the quoted program path and starts it. Repairing checks the folder, uninstalls while
 * ignoring the result, then retries installing with pauses, and the RepairSteps it takes let
 * callers replace each step.
 */
#include "helper/service_install.h"

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <thread>

#include "common/text.h"
#include "helper/service_life.h"
#include "platform/process.h"
#include "platform/program_folder.h"
#include "platform/service_control.h"
#include "platform/system.h"

namespace tolmar {
namespace {

// Turns a service-control error into a failed outcome carrying only its text.
HelperOutcome failed(const ServiceControlError& error) {
    return tl::unexpected(error.text());
}

} // namespace

// Quoted so that a path holding a blank stays one program on the registered command line.
std::string service_binary_path(const std::filesystem::path& program) {
    return quote_command_line_argument(path_display_text(program));
}

HelperOutcome install_service() {
    // Creating a service needs the create right on top of connecting.
    auto manager = open_sc_manager(sc_manager_connect | sc_manager_create_service);
    if (!manager) {
        return failed(manager.error());
    }
    auto program = current_exe_path();
    if (!program) {
        // The system's own reason: errno on Linux, the thread's last error (GetModuleFileNameW) on Windows.
        return tl::unexpected(OsError::last().text());
    }
    // The service runs with the machine's rights, and runs wireguard from beside itself: nobody else may be able
    // to change either (a copy in a download folder, say).
    if (auto safe = check_program_folder(*program); !safe) {
        return tl::unexpected(safe.error());
    }
    ServiceConfig config;
    config.name = helper_service_name;
    config.display_name = "TolmarVPN Helper";
    config.service_type = service_win32_own_process;
    config.start_type = service_auto_start;
    config.error_control = service_error_normal;
    config.binary_path = service_binary_path(*program);
    // The handle asks only for start and status rights, enough for the start that follows.
    auto service = create_service(*manager, config, service_start | service_query_status);
    if (!service) {
        return failed(service.error());
    }
    // A failed start leaves the created service registered; the outcome carries only the start's
    // error.
    if (auto started = start_service(*service); !started) {
        return failed(started.error());
    }
    return {};
}

// The same folder check that installing applies, for the program as it runs now.
HelperOutcome check_own_folder() {
    auto program = current_exe_path();
    if (!program) {
        return tl::unexpected(OsError::last().text());
    }
    return check_program_folder(*program);
}

HelperOutcome uninstall_service() {
    auto manager = open_sc_manager(sc_manager_connect);
    if (!manager) {
        return failed(manager.error());
    }
    auto service = open_service(*manager, helper_service_name, service_delete | service_stop | service_query_status);
    if (!service) {
        return failed(service.error());
    }
    (void)control_service(*service, service_control_stop);
    // The stop request before this is sent but its result is ignored, so a service that is already
    // stopped does not keep deletion from being tried.
    if (auto deleted = delete_service(*service); !deleted) {
        return failed(deleted.error());
    }
    return {};
}

HelperOutcome repair_service() {
    return repair_service(RepairSteps{});
}

HelperOutcome repair_service(const RepairSteps& steps) {
    // A program that may not be installed from where it lies leaves the registered service as it is.
    if (steps.check_folder) {
        if (auto safe = steps.check_folder(); !safe) {
            return safe;
        }
    }
    (void)steps.uninstall();
    // Holds the latest install error; with attempts at zero or below no install runs and the
    // failure text is empty.
    std::string last;
    for (int attempt = 0; attempt < steps.attempts; ++attempt) {
        auto installed = steps.install();
        if (installed) {
            return {};
        }
        last = installed.error();
        // A pause follows every failed attempt, the last included: with 3 attempts all failing it
        // goes install, pause, install, pause, install, pause, then returns the third error.
        if (steps.sleep) {
            steps.sleep(steps.pause);
        } else {
            std::this_thread::sleep_for(steps.pause);
        }
    }
    return tl::unexpected(last);
}

HelperOutcome run_service_dispatcher() {
    auto run = start_service_ctrl_dispatcher(helper_service_name, service_main);
    if (!run) {
        return failed(run.error());
    }
    return {};
}

int helper_main(int argc, char** argv) {
    const std::string_view word = argc > 1 ? std::string_view(argv[1]) : std::string_view();
    const bool has_word = argc > 1;
    std::string_view line;
    HelperOutcome outcome;
    if (has_word && word == "install") {
        line = "install failed: ";
        outcome = install_service();
    } else if (has_word && word == "uninstall") {
        line = "uninstall failed: ";
        outcome = uninstall_service();
    } else if (has_word && word == "repair") {
        line = "repair failed: ";
        outcome = repair_service();
    } else {
        // Any other first word, or none, runs the process as the service itself, which is how the
        // registered binary path (the program with no arguments) starts it.
        line = "service dispatch failed: ";
        outcome = run_service_dispatcher();
    }
    // Prefix, error text and line break go out in one write and are flushed before exit code 1.
    if (!outcome) {
        std::string text(line);
        text += outcome.error();
        text += '\n';
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
        return 1;
    }
    return 0;
}

} // namespace tolmar
