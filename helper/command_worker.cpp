#include "helper/command_worker.h"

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
constexpr std::size_t max_owner_bytes = 1024;

// Removes what stands at `name` unless it is a file that someone can have written alone: a link, a FIFO or a
// file others may write to would only keep everyone from writing their own there. A usable file stays.
void clear_unusable(const ServiceFolder& folder, std::string_view name, std::size_t max_bytes) {
    const FileOwner keep_any; // the owner of no file: a usable file is then always another's, and stays
    (void)folder.take_file(name, max_bytes, &keep_any);
}

// Whether a tunnel is installed that the helper's records give to nobody: the elevated fallback's, whose
// service may read tolmar.conf in the data folder by its path. The helper's own tunnels read its copy.
bool fallback_tunnel_installed(const ServiceFolder& folder, const WorkerSettings& settings) {
    auto own = folder.open_private_folder(private_folder_name);
    if (own && own->read_file(owner_file, max_owner_bytes)) {
        return false;
    }
    return settings.tunnel_installed && settings.tunnel_installed();
}

// The tolmar.conf that stands in the folder while no request takes it: its file, and when this worker first saw
// one of that writer's there. Its writer putting a new file in its place, or writing it again, starts no new
// grace: only that writer's "up" does, which takes it.
class StandingConfig {
public:
    // After an "up" of `sender`'s, which took that sender's file. A failed one sends its desktop program to the
    // elevated fallback, which writes the configuration again and installs it from there once someone answers
    // the elevation prompt: a file of that sender's then stays so long.
    void after_up(const FileOwner& sender, bool ok, const WorkerSettings& settings) {
        if (seen_ && seen_->owner == sender) {
            seen_.reset();
        }
        if (!ok) {
            prompted_ = sender;
            prompted_until_ = clock(settings) + settings.fallback_prompt_allowance;
        }
    }

    // Looks once more, on a turn that took no request; removes the file once it has stood for the grace.
    void look(const ServiceFolder& folder, const WorkerSettings& settings) {
        auto identity = folder.identify(config_file);
        if (!identity) {
            seen_.reset();
            return;
        }
        const auto now = clock(settings);
        const bool new_writer = !seen_ || seen_->owner != identity->owner;
        seen_ = std::move(*identity);
        if (new_writer) {
            since_ = now;
            return;
        }
        if (now - since_ < settings.stale_config_after) {
            return;
        }
        if (prompted_ && seen_->owner == *prompted_ && now < prompted_until_) {
            return;
        }
        if (fallback_tunnel_installed(folder, settings)) {
            since_ = now; // its grace begins once that tunnel is gone
            return;
        }
        (void)folder.remove_if_same(config_file, *seen_);
        seen_.reset();
    }

private:
    static std::chrono::steady_clock::time_point clock(const WorkerSettings& settings) {
        return settings.now ? settings.now() : std::chrono::steady_clock::now();
    }

    std::optional<FileIdentity> seen_;
    std::chrono::steady_clock::time_point since_;
    std::optional<FileOwner> prompted_;
    std::chrono::steady_clock::time_point prompted_until_;
};

std::optional<std::uint64_t> turn(const ServiceFolder& folder, std::uint64_t last_nonce, const WorkerSettings& settings,
                                  StandingConfig& standing) {
    clear_unusable(folder, config_file, max_config_bytes);
    auto request = folder.take_file(command_file, max_command_bytes);
    if (!request) {
        return std::nullopt;
    }
    auto command = HelperCommand::deserialize(request->data);
    if (!command || command->nonce == 0 || command->nonce == last_nonce) {
        return std::nullopt;
    }
    const HelperResult result = carry_out(*command, request->owner, settings, folder);
    if (command->action == "up") {
        standing.after_up(request->owner, result.ok, settings);
    }
    (void)folder.write_file(result_file, result.to_json(), SharedAccess::read_only);
    return command->nonce;
}

// "30 s", or "250 ms" for a bound that is not whole seconds.
std::string duration_text(std::chrono::milliseconds bound) {
    if (bound.count() % 1000 == 0) {
        return std::to_string(bound.count() / 1000) + " s";
    }
    return std::to_string(bound.count()) + " ms";
}

bool service_installed(std::string_view name) {
    auto manager = open_sc_manager(sc_manager_connect);
    if (!manager) {
        return true; // unknown: the recorded owner keeps the tunnel
    }
    auto service = open_service(*manager, name, service_query_status);
    if (service) {
        close_service_handle(*service);
    }
    close_service_handle(*manager);
    return service || service.error().code != error_service_does_not_exist;
}

// Whether `sender` may act on the tunnel that the helper's records give to someone else.
bool may_act(const FileOwner& sender, const ServiceFolder& own, const WorkerSettings& settings) {
    if (sender.privileged) {
        return true;
    }
    auto owner = own.read_file(owner_file, max_owner_bytes);
    if (!owner || *owner == sender.id) {
        return true;
    }
    return settings.tunnel_installed && !settings.tunnel_installed();
}

} // namespace

fs::path helper_data_dir() {
    if (auto value = environment_variable("PROGRAMDATA")) {
        return path_from_utf8(*value) / "TolmarVPN";
    }
    return temp_directory() / "TolmarVPN";
}

WorkerSettings WorkerSettings::for_service() {
    WorkerSettings settings;
    settings.program_path = [] { return current_exe_path(); };
    settings.data_dir = [] { return helper_data_dir(); };
    settings.tunnel_installed = [] { return service_installed("WireGuardTunnel$tolmar"); };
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
                       const ServiceFolder& folder) {
    const auto wireguard = find_wireguard_exe(settings);
    if (!wireguard) {
        return HelperResult::failure(command.nonce, std::string(not_found_text));
    }
    const bool up = command.action == "up";
    if (!up && command.action != "down") {
        return HelperResult::failure(command.nonce, "unknown action: " + command.action);
    }
    auto own = folder.open_private_folder(private_folder_name);
    if (!own) {
        return HelperResult::failure(command.nonce, "cannot keep the tunnel's records: " + own.error().text());
    }
    if (!may_act(sender, *own, settings)) {
        return HelperResult::failure(command.nonce, std::string(refused_text));
    }

    std::vector<std::string> args;
    if (up) {
        // What wireguard reads is a copy of what was read here, from the very file that was checked, in a
        // folder nobody else can open: a later change of tolmar.conf reaches nothing.
        const fs::path dir = settings.data_dir();
        if (!folder.is_at(dir) || !own->is_at(dir / private_folder_name)) {
            return HelperResult::failure(command.nonce, "unusable tolmar.conf: the data folder was replaced");
        }
        // Another user's configuration stays where it is, for that user's own request.
        auto config = folder.take_file(config_file, max_config_bytes, &sender);
        if (!config) {
            return HelperResult::failure(command.nonce, "unusable tolmar.conf: " + config.error().text());
        }
        if (auto copied = own->write_file(config_file, config->data, SharedAccess::none); !copied) {
            return HelperResult::failure(command.nonce, "unusable tolmar.conf: " + copied.error().text());
        }
        args = {"/installtunnelservice", path_display_text(dir / private_folder_name / config_file)};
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
        if (up) {
            (void)own->write_file(owner_file, sender.id, SharedAccess::none);
        } else {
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

std::optional<ServiceFolder> prepare_data_folder(const fs::path& dir) {
    auto folder = ServiceFolder::open(dir);
    if (!folder) {
        return std::nullopt;
    }
    (void)folder->provide_file(result_file, SharedAccess::read_only);
    return std::move(*folder);
}

void command_worker(const StopFlag& stop, const WorkerSettings& settings) {
    std::optional<ServiceFolder> folder;
    std::uint64_t last_nonce = 0;
    StandingConfig standing;
    while (!stop->load()) {
        // Until the folder is the helper's, every turn tries again; someone who keeps making it in the way
        // only has it taken over.
        if (!folder) {
            folder = prepare_data_folder(settings.data_dir());
        }
        if (folder) {
            if (auto carried_out = turn(*folder, last_nonce, settings, standing)) {
                last_nonce = *carried_out;
            } else {
                standing.look(*folder, settings);
            }
        }
        if (settings.sleep) {
            settings.sleep(settings.turn_pause);
        } else {
            std::this_thread::sleep_for(settings.turn_pause);
        }
    }
}

} // namespace tolmar
