// The helper service's worker: polls command.json in the data folder, carries out "up" and "down" with the
// wireguard program that lies beside the helper, and answers in result.json. Runs on the service thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "helper/command_files.h"
#include "platform/files.h"

namespace tolmar {

// The largest command.json the worker reads and the largest tolmar.conf it hands to wireguard; anything larger
// is no request, or a failed "up".
inline constexpr std::size_t max_command_bytes = 64 * 1024;
inline constexpr std::size_t max_config_bytes = 64 * 1024;

// Set by the control handler, read by the worker at the start of every turn.
using StopFlag = std::shared_ptr<std::atomic<bool>>;

// The data folder: PROGRAMDATA (when set and valid Unicode, an empty value included) or else the process's
// temporary folder, joined with TolmarVPN.
std::filesystem::path helper_data_dir();

// What the worker takes from its surroundings; the service uses for_service(), tests their own.
struct WorkerSettings {
    // The running program's path; wireguard is looked for in its folder.
    std::function<std::optional<std::filesystem::path>()> program_path;
    std::function<std::filesystem::path()> data_dir;
    std::chrono::milliseconds turn_pause{300};
    // The pause between turns; empty: sleep the calling thread.
    std::function<void(std::chrono::milliseconds)> sleep;
    // How long one run of wireguard may take before it is stopped and the request fails. It stays well below
    // the 40 seconds the desktop program waits for an answer, so that a hung run still leaves the desktop
    // program time to read the failure rather than give up.
    std::chrono::milliseconds wireguard_timeout{30000};

    static WorkerSettings for_service();
};

// Where wireguard is: beside the program, then in its resources subfolder; none when neither exists.
std::optional<std::filesystem::path> find_wireguard_exe(const WorkerSettings& settings);

// Opens the data folder as the helper's own and provides the three files in it: command.json and tolmar.conf
// for every local user to write but none to read, result.json for every user to read but none to write. A
// request or configuration of the helper's own stays; whatever anyone else left at those names is replaced.
// None when the folder cannot be made safe (see ServiceFolder::open); a file that cannot be provided is skipped.
std::optional<ServiceFolder> prepare_data_folder(const std::filesystem::path& dir);

// Carries out one request and gives its answer (with the request's nonce). For "up", tolmar.conf in `folder`
// is handed to wireguard by its path only after it proved a regular file with a single link and at most
// max_config_bytes, in the folder that the data folder's path still names. Blocks while wireguard runs.
HelperResult carry_out(const HelperCommand& command, const WorkerSettings& settings, const ServiceFolder& folder);

// Prepares the data folder, then runs turns until it finds the stop flag set at the start of one: read
// command.json (at most max_command_bytes); carry out a request whose nonce is neither 0 nor the last one
// carried out; write result.json; pause. Never changes a request. Without a data folder the turns do nothing.
void command_worker(const StopFlag& stop);
void command_worker(const StopFlag& stop, const WorkerSettings& settings);

} // namespace tolmar
