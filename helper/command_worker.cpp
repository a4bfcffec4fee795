#include "helper/command_worker.h"

#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/text.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/system.h"

namespace tolmar {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view not_found_text = "wireguard.exe not found next to helper";
constexpr std::string_view command_file = "command.json";
constexpr std::string_view config_file = "tolmar.conf";
constexpr std::string_view result_file = "result.json";

std::optional<std::uint64_t> turn(const ServiceFolder& folder, std::uint64_t last_nonce,
                                  const WorkerSettings& settings) {
    auto text = folder.read_file(command_file, max_command_bytes);
    if (!text) {
        return std::nullopt;
    }
    auto command = HelperCommand::deserialize(*text);
    if (!command || command->nonce == 0 || command->nonce == last_nonce) {
        return std::nullopt;
    }
    const HelperResult result = carry_out(*command, settings, folder);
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

HelperResult carry_out(const HelperCommand& command, const WorkerSettings& settings, const ServiceFolder& folder) {
    const auto wireguard = find_wireguard_exe(settings);
    if (!wireguard) {
        return HelperResult::failure(command.nonce, std::string(not_found_text));
    }
    std::vector<std::string> args;
    if (command.action == "up") {
        // wireguard opens the configuration by its path, with the helper's rights: only a file that proved
        // harmless, in the folder the helper keeps (where nobody else can put anything), is handed on.
        const fs::path dir = settings.data_dir();
        if (!folder.is_at(dir)) {
            return HelperResult::failure(command.nonce, "unusable tolmar.conf: the data folder was replaced");
        }
        if (auto checked = folder.check_file(config_file, max_config_bytes); !checked) {
            return HelperResult::failure(command.nonce, "unusable tolmar.conf: " + checked.error().text());
        }
        args = {"/installtunnelservice", path_display_text(dir / config_file)};
    } else if (command.action == "down") {
        args = {"/uninstalltunnelservice", "tolmar"};
    } else {
        return HelperResult::failure(command.nonce, "unknown action: " + command.action);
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
    (void)folder->provide_file(command_file, SharedAccess::write_only);
    (void)folder->provide_file(config_file, SharedAccess::write_only);
    (void)folder->provide_file(result_file, SharedAccess::read_only);
    return std::move(*folder);
}

void command_worker(const StopFlag& stop, const WorkerSettings& settings) {
    const auto folder = prepare_data_folder(settings.data_dir());
    std::uint64_t last_nonce = 0;
    while (!stop->load()) {
        if (folder) {
            if (auto carried_out = turn(*folder, last_nonce, settings)) {
                last_nonce = *carried_out;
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
