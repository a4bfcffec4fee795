// The helper service's worker: polls command.json in the data folder, carries out "up" and "down" with the
// wireguard program that lies beside the helper, and answers in result.json. Runs on the service thread.
//
// Who may do what. A request comes from the owner of command.json, and "up" runs only with a tolmar.conf of
// the same owner (both read from the opened files, in a folder where nobody else may replace them; see
// platform/service_folder.h); the worker takes both files out of the folder as it reads them, and wireguard
// gets a copy in a folder of the helper's own, so nothing changed afterwards reaches it. The tunnel belongs to
// the user whose "up" brought it up (recorded in that folder, so a restart of the helper keeps it); while it
// is installed, "up" and "down" of any other unprivileged user are refused. The same user and the system's
// own accounts (root; SYSTEM and the Administrators group) always may. A tolmar.conf that no request takes is
// removed after a grace (WorkerSettings::stale_config_after), so that one user's leftover or planted file keeps
// nobody else from writing theirs for longer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "helper/command_files.h"
#include "platform/service_folder.h"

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
    // Whether the tunnel service is installed; a recorded owner counts only while it is. Empty: taken as
    // installed whenever an owner is recorded.
    std::function<bool()> tunnel_installed;
    // A tolmar.conf that stands in the data folder, one writer's (however often that writer replaces or rewrites
    // it), while no "up" of that writer's takes it for this long is removed, so that it keeps nobody else from writing
    // theirs. Far longer than a desktop program takes from writing its configuration to placing its request: one `sc
    // query`, or, after it repaired the helper service, the checks that the service runs, which end soon after this
    // worker has started.
    std::chrono::milliseconds stale_config_after{10'000};
    // After a failed "up", its sender's tolmar.conf stays for this long: that desktop program turns to the
    // elevated fallback, which installs from the file once the elevation prompt is answered.
    std::chrono::milliseconds fallback_prompt_allowance{300'000};
    // The clock the grace above is measured on; empty: the steady clock.
    std::function<std::chrono::steady_clock::time_point()> now;

    static WorkerSettings for_service();
};

// Where wireguard is: beside the program, then in its resources subfolder; none when neither exists.
std::optional<std::filesystem::path> find_wireguard_exe(const WorkerSettings& settings);

// The helper's own subfolder of the data folder: the copy of tolmar.conf that wireguard reads, and the owner of
// the tunnel.
inline constexpr std::string_view private_folder_name = "tunnel";

// The failure text of a request refused because the tunnel is another user's.
inline constexpr std::string_view refused_text = "refused: the tunnel belongs to another user";

// Opens the data folder as the helper's own (see ServiceFolder::open; a folder someone made before is taken
// over) and provides result.json in it for every user to read but none to write; whatever anyone else left at
// that name is replaced. None when the folder cannot be made safe; a file that cannot be provided is skipped.
std::optional<ServiceFolder> prepare_data_folder(const std::filesystem::path& dir);

// Carries out one request of `sender` and gives its answer (with the request's nonce). For "up", tolmar.conf is
// taken from `folder` (at most max_config_bytes, a regular file with a single link that only `sender` wrote) and
// a copy of it handed to wireguard from the helper's own subfolder. Blocks while wireguard runs.
HelperResult carry_out(const HelperCommand& command, const FileOwner& sender, const WorkerSettings& settings,
                       const ServiceFolder& folder);

// Runs turns until it finds the stop flag set at the start of one: prepare the data folder while it has none;
// take command.json (at most max_command_bytes) out of it, so that it stands in nobody's way; carry out a
// request whose nonce is neither 0 nor the last one carried out and write result.json, or, on a turn that
// carries nothing out, remove a tolmar.conf of a writer whose file has stood for stale_config_after since this
// worker first saw it, with no "up" of theirs since (unless a tunnel the helper did not bring up is installed, or the
// file is that of a user whose "up" failed within fallback_prompt_allowance: the elevated fallback installs from that
// very file by its path); pause.
void command_worker(const StopFlag& stop);
void command_worker(const StopFlag& stop, const WorkerSettings& settings);

} // namespace tolmar
