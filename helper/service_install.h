// The helper's command line: install, uninstall or repair the service TolmarHelper, or run as that service.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include <tl/expected.hpp>

namespace tolmar {

// Success, or the failure text of the first step that failed.
using HelperOutcome = tl::expected<void, std::string>;

// The program path as the service registration holds it: in double quotes (Windows command-line rules) when
// it holds a blank, tab, line feed, vertical tab or double quote; unchanged otherwise.
std::string service_binary_path(const std::filesystem::path& program);

// Registers TolmarHelper (own process, automatic start, this program with no arguments) and starts it. A
// registration whose start failed stays. Refuses, with check_program_folder's text naming the folder, a program
// that lies where others than the machine's own accounts could change it or the wireguard it runs.
HelperOutcome install_service();

// check_program_folder of the running program.
HelperOutcome check_own_folder();

// Asks TolmarHelper to stop (ignoring the outcome, not waiting) and deletes it.
HelperOutcome uninstall_service();

// How many installation attempts a repair makes, 250 ms apart: 35 s in all, longer than the old service can
// take to stop (a wireguard run of up to its 30 s bound, the answer, then the 300 ms pause of its turn).
inline constexpr int repair_attempts = 140;

struct RepairSteps {
    std::function<HelperOutcome()> check_folder = check_own_folder;
    std::function<HelperOutcome()> uninstall = uninstall_service;
    std::function<HelperOutcome()> install = install_service;
    std::function<void(std::chrono::milliseconds)> sleep;
    int attempts = repair_attempts;
    std::chrono::milliseconds pause{250};
};

// Checks the program's folder first (a refusal is the repair's failure, and nothing is uninstalled), uninstalls
// (outcome ignored), then tries to install up to `attempts` times, pausing after every failed attempt; fails with
// the last attempt's text.
HelperOutcome repair_service();
HelperOutcome repair_service(const RepairSteps& steps);

// Hands the program to the service dispatcher; returns once the service has stopped.
HelperOutcome run_service_dispatcher();

// The program's entry: one operation by the first argument, its failure as one line on standard error;
// the exit code (0 or 1).
int helper_main(int argc, char** argv);

} // namespace tolmar
