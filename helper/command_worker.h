// The helper service's worker: polls each user's request in that user's own folder of the data folder, carries
// out "up" and "down" with the wireguard program that lies beside the helper, and answers in that same folder.
// Runs on the service thread.
//
// Who may do what. Every user talks to the helper through a folder of its own, `<data>/<id>/` (the user's id:
// Linux the uid, Windows the SID; see platform/service_folder.h), which nobody else can put anything in. A
// request there counts only when command.json is a file of that very user's; "up" runs only with that user's
// tolmar.conf beside it, read once from the checked handle, and wireguard gets a copy in a folder of the
// helper's own (with a record of whose it is), so nothing changed afterwards reaches it. The answer goes to
// result.json in the same folder, which only the helper can write. Each user has a last nonce of its own.
//
// Whose the tunnel is follows the tunnel that is installed, not what the helper last did: installed from the
// helper's copy, it is the user the record beside the copy names; installed from any other file (the elevated
// fallback's tolmar.conf in a user's own folder), it is the owner of that file. While it is installed, "up" and
// "down" of any other unprivileged user are refused, and a tunnel whose owner cannot be told is refused to every
// unprivileged user. The system's own accounts (root; SYSTEM and the Administrators group) always may.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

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

// The tunnel service WireGuardTunnel$tolmar as the system has it registered.
struct InstalledTunnel {
    enum class State {
        none,        // no such service: anyone may act
        from_config, // run from the configuration file `config`
        unknown,     // installed, but from what cannot be told
    };
    State state = State::none;
    std::filesystem::path config;

    friend bool operator==(const InstalledTunnel&, const InstalledTunnel&) = default;
};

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
    // The tunnel service that is installed now; empty: none is.
    std::function<InstalledTunnel()> installed_tunnel;

    static WorkerSettings for_service();
};

// Where wireguard is: beside the program, then in its resources subfolder; none when neither exists.
std::optional<std::filesystem::path> find_wireguard_exe(const WorkerSettings& settings);

// The tunnel service as the service control manager has it registered: none when it does not exist; run from
// the configuration that follows the switch /tunnelservice on its command line (one pair of double quotes
// around it taken off); unknown when it cannot be opened or its command line holds no such switch.
InstalledTunnel installed_tolmar_tunnel();

// The configuration path on a tunnel service's registered command line: what follows " /tunnelservice ", with
// one pair of double quotes around it taken off; none without that switch or with nothing after it.
std::optional<std::string> tunnel_config_of_command_line(std::string_view command_line);

// The helper's own subfolder of the data folder: the copy of tolmar.conf that wireguard reads, and the record
// of whose it is.
inline constexpr std::string_view private_folder_name = "tunnel";

// The failure text of a request refused because the tunnel is another user's, or nobody can tell whose.
inline constexpr std::string_view refused_text = "refused: the tunnel belongs to another user";

// Carries out one request of `sender` (the owner of its command.json in `user_folder`) and gives its answer
// (with the request's nonce). For "up", tolmar.conf is read from `user_folder` (at most max_config_bytes, a
// regular file with a single link of the sender's alone) and a copy of it, with the record of its sender,
// handed to wireguard from the helper's own subfolder of `data_folder`. Blocks while wireguard runs.
HelperResult carry_out(const HelperCommand& command, const FileOwner& sender, const WorkerSettings& settings,
                       const ServiceFolder& data_folder, const ServiceFolder& user_folder);

// Runs turns until it finds the stop flag set at the start of one: open the data folder as the helper's own
// while it has none (a folder someone made before is taken over); then, for every user folder in it, starting
// after the user served first on the last turn that served anyone: claim it for its user, read its
// command.json (at most max_command_bytes, that user's own file), carry out a request whose nonce is neither 0
// nor that user's last one, and write result.json in that folder; pause. Nothing in the users' folders is
// removed but what does not count (another user's file, a link, a FIFO, ...).
void command_worker(const StopFlag& stop);
void command_worker(const StopFlag& stop, const WorkerSettings& settings);

} // namespace tolmar
