#include "helper/command_worker.h"

#include <algorithm>
#include <map>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/text.h"
#include "platform/process.h"
#include "platform/service_control.h"
#include "platform/system.h"

namespace tolmar {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view not_found_text = "wireguard.exe not found next to helper";
constexpr std::string_view command_file = "command.json";
constexpr std::string_view config_file = "tolmar.conf";
constexpr std::string_view result_file = "result.json";
constexpr std::string_view owner_file = "owner";
constexpr std::string_view tunnel_service = "WireGuardTunnel$tolmar";
constexpr std::string_view tunnel_switch = " /tunnelservice ";
constexpr std::size_t max_owner_bytes = 1024;

// "30 s", or "250 ms" for a bound that is not whole seconds.
std::string duration_text(std::chrono::milliseconds bound) {
    if (bound.count() % 1000 == 0) {
        return std::to_string(bound.count() / 1000) + " s";
    }
    return std::to_string(bound.count()) + " ms";
}

bool same_path(const fs::path& a, const fs::path& b) {
    std::error_code ignored;
    const fs::path full_a = fs::absolute(a, ignored);
    const fs::path full_b = fs::absolute(b, ignored);
    return (full_a.empty() ? a : full_a).lexically_normal() == (full_b.empty() ? b : full_b).lexically_normal();
}

// Whether `sender` may act on the tunnel that is installed now: the system's own accounts always; anyone while
// none is; otherwise only the user it belongs to (the record beside the helper's copy when it runs from that
// copy, else the owner of the file it runs from). A tunnel whose owner cannot be told belongs to nobody here.
bool may_act(const FileOwner& sender, const ServiceFolder& own, const fs::path& copy, const WorkerSettings& settings) {
    if (sender.privileged) {
        return true;
    }
    const InstalledTunnel tunnel = settings.installed_tunnel ? settings.installed_tunnel() : InstalledTunnel{};
    switch (tunnel.state) {
    case InstalledTunnel::State::none:
        return true;
    case InstalledTunnel::State::unknown:
        return false;
    case InstalledTunnel::State::from_config:
        break;
    }
    if (same_path(tunnel.config, copy)) {
        auto owner = own.read_file(owner_file, max_owner_bytes);
        return owner && *owner == sender.id;
    }
    auto owner = owner_of_file(tunnel.config);
    return owner && owner->id == sender.id;
}

// One turn over the users' folders; `last_nonces` and `first_served` carry over to the next turn.
void serve_users(const ServiceFolder& folder, const WorkerSettings& settings,
                 std::map<std::string, std::uint64_t>& last_nonces, std::string& first_served) {
    auto names = folder.entries();
    if (!names) {
        return;
    }
    std::vector<std::string> ids;
    for (auto& name : *names) {
        if (is_user_id_name(name)) {
            ids.push_back(std::move(name));
        }
    }
    // Every user with a new request is served on this turn, one wireguard run each; whoever came first last
    // time comes after the others this time, so nobody is always the one who waits.
    std::sort(ids.begin(), ids.end());
    std::rotate(ids.begin(), std::upper_bound(ids.begin(), ids.end(), first_served), ids.end());
    bool served = false;
    for (const std::string& id : ids) {
        auto user = folder.claim_user_folder(id);
        if (!user) {
            continue;
        }
        auto request = user->read_owned(command_file, max_command_bytes, id);
        if (!request) {
            continue; // none, or one that does not count (and is gone now)
        }
        auto command = HelperCommand::deserialize(request->data);
        const auto last = last_nonces.find(id);
        if (!command || command->nonce == 0 || (last != last_nonces.end() && last->second == command->nonce)) {
            continue;
        }
        const HelperResult result = carry_out(*command, request->owner, settings, folder, *user);
        (void)user->write_file(result_file, result.to_json(), SharedAccess::read_only);
        last_nonces[id] = command->nonce;
        if (!served) {
            first_served = id;
            served = true;
        }
    }
}

} // namespace

fs::path helper_data_dir() {
    if (auto value = environment_variable("PROGRAMDATA")) {
        return path_from_utf8(*value) / "TolmarVPN";
    }
    return temp_directory() / "TolmarVPN";
}

std::optional<std::string> tunnel_config_of_command_line(std::string_view command_line) {
    // Past the program, which is quoted when it holds a blank.
    std::size_t program_end = 0;
    if (command_line.starts_with('"')) {
        program_end = command_line.find('"', 1);
        if (program_end == std::string_view::npos) {
            return std::nullopt;
        }
        ++program_end;
    }
    const std::size_t at = command_line.find(tunnel_switch, program_end);
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view config = trim_ascii_whitespace(command_line.substr(at + tunnel_switch.size()));
    if (config.size() >= 2 && config.front() == '"' && config.back() == '"') {
        config = config.substr(1, config.size() - 2);
    }
    if (config.empty()) {
        return std::nullopt;
    }
    return std::string(config);
}

InstalledTunnel installed_tolmar_tunnel() {
    const InstalledTunnel unknown{InstalledTunnel::State::unknown, {}};
    auto manager = open_sc_manager(sc_manager_connect);
    if (!manager) {
        return unknown;
    }
    auto service = open_service(*manager, tunnel_service, service_query_config);
    if (!service) {
        return service.error().code == error_service_does_not_exist ? InstalledTunnel{} : unknown;
    }
    auto command_line = query_service_binary_path(*service);
    if (!command_line) {
        return unknown;
    }
    auto config = tunnel_config_of_command_line(*command_line);
    if (!config) {
        return unknown;
    }
    return InstalledTunnel{InstalledTunnel::State::from_config, path_from_utf8(*config)};
}

WorkerSettings WorkerSettings::for_service() {
    WorkerSettings settings;
    settings.program_path = [] { return current_exe_path(); };
    settings.data_dir = [] { return helper_data_dir(); };
    settings.installed_tunnel = [] { return installed_tolmar_tunnel(); };
    return settings;
}

std::optional<fs::path> find_wireguard_exe(const WorkerSettings& settings) {
    auto program = settings.program_path ? settings.program_path() : std::nullopt;
    if (!program || !program->has_parent_path() || program->parent_path() == *program) {
        return std::nullopt;
    }
    const fs::path folder = program->parent_path();
    const std::string name = executable_name("wireguard");
    for (const fs::path& candidate : {folder / name, folder / "resources" / name}) {
        std::error_code ec;
        if (fs::exists(fs::status(candidate, ec))) {
            return candidate;
        }
    }
    return std::nullopt;
}

HelperResult carry_out(const HelperCommand& command, const FileOwner& sender, const WorkerSettings& settings,
                       const ServiceFolder& data_folder, const ServiceFolder& user_folder) {
    const auto wireguard = find_wireguard_exe(settings);
    if (!wireguard) {
        return HelperResult::failure(command.nonce, std::string(not_found_text));
    }
    const bool up = command.action == "up";
    if (!up && command.action != "down") {
        return HelperResult::failure(command.nonce, "unknown action: " + command.action);
    }
    auto own = data_folder.open_private_folder(private_folder_name);
    if (!own) {
        return HelperResult::failure(command.nonce, "cannot keep the tunnel's records: " + own.error().text());
    }
    const fs::path dir = settings.data_dir();
    const fs::path copy = dir / private_folder_name / config_file;
    if (!may_act(sender, *own, copy, settings)) {
        return HelperResult::failure(command.nonce, std::string(refused_text));
    }

    std::vector<std::string> args;
    if (up) {
        // What wireguard reads is a copy of what was read here, from the very file that was checked, in a
        // folder nobody else can open: a later change of the user's tolmar.conf reaches nothing.
        if (!data_folder.is_at(dir) || !own->is_at(dir / private_folder_name)) {
            return HelperResult::failure(command.nonce, "unusable tolmar.conf: the data folder was replaced");
        }
        auto config = user_folder.read_owned(config_file, max_config_bytes, sender.id);
        if (!config) {
            return HelperResult::failure(command.nonce, "unusable tolmar.conf: " + config.error().text());
        }
        if (auto copied = own->write_file(config_file, config->data, SharedAccess::none); !copied) {
            return HelperResult::failure(command.nonce, "unusable tolmar.conf: " + copied.error().text());
        }
        // Recorded before the run: once the tunnel runs from the copy, the record says whose it is.
        if (auto recorded = own->write_file(owner_file, sender.id, SharedAccess::none); !recorded) {
            return HelperResult::failure(command.nonce, "cannot keep the tunnel's records: " + recorded.error().text());
        }
        args = {"/installtunnelservice", path_display_text(copy)};
    } else {
        args = {"/uninstalltunnelservice", "tolmar"};
    }

    ProcessOptions options;
    options.no_console_window = false;
    options.capture_output = true;
    options.timeout = settings.wireguard_timeout;
    auto run = run_process(*wireguard, args, options);
    if (!run) {
        return HelperResult::failure(command.nonce, "spawn wireguard.exe: " + run.error().text());
    }
    if (run->timed_out) {
        return HelperResult::failure(command.nonce, "wireguard.exe did not finish within " +
                                                        duration_text(settings.wireguard_timeout) + " and was stopped");
    }
    if (run->exit_code == 0) {
        if (!up) {
            // The private key goes with the tunnel.
            (void)own->remove(owner_file);
            (void)own->remove(config_file);
        }
        return HelperResult::success(command.nonce);
    }
    const std::string decoded = utf8_lossy(run->stderr_data);
    return HelperResult::failure(command.nonce, std::string(trim_unicode_whitespace(decoded)));
}

void command_worker(const StopFlag& stop) {
    command_worker(stop, WorkerSettings::for_service());
}

void command_worker(const StopFlag& stop, const WorkerSettings& settings) {
    std::optional<ServiceFolder> folder;
    std::map<std::string, std::uint64_t> last_nonces;
    std::string first_served;
    while (!stop->load()) {
        // Until the folder is the helper's, every turn tries again; someone who keeps making it in the way
        // only has it taken over.
        if (!folder) {
            if (auto opened = ServiceFolder::open(settings.data_dir())) {
                folder = std::move(*opened);
            }
        }
        if (folder) {
            serve_users(*folder, settings, last_nonces, first_served);
        }
        if (settings.sleep) {
            settings.sleep(settings.turn_pause);
        } else {
            std::this_thread::sleep_for(settings.turn_pause);
        }
    }
}

} // namespace tolmar
