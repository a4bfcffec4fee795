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

// The data folder is shared with every local user. A link in its place would send the service's reads and
// writes elsewhere, so a folder that is not a plain directory is treated as missing.
bool plain_directory(const fs::path& dir) {
    std::error_code ec;
    const auto status = fs::symlink_status(dir, ec);
    return !ec && fs::is_directory(status);
}

std::optional<std::uint64_t> turn(const fs::path& dir, std::uint64_t last_nonce, const WorkerSettings& settings) {
    if (!plain_directory(dir)) {
        return std::nullopt;
    }
    auto text = read_regular_file(dir / "command.json");
    if (!text) {
        return std::nullopt;
    }
    auto command = HelperCommand::deserialize(*text);
    if (!command || command->nonce == 0 || command->nonce == last_nonce) {
        return std::nullopt;
    }
    const HelperResult result = carry_out(*command, settings);
    if (plain_directory(dir)) {
        (void)write_file_no_follow(dir / "result.json", result.to_json());
    }
    return command->nonce;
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

HelperResult carry_out(const HelperCommand& command, const WorkerSettings& settings) {
    const auto wireguard = find_wireguard_exe(settings);
    if (!wireguard) {
        return HelperResult::failure(command.nonce, std::string(not_found_text));
    }
    std::vector<std::string> args;
    if (command.action == "up") {
        const fs::path config = settings.data_dir() / "tolmar.conf";
        args = {"/installtunnelservice", path_display_text(config)};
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
        // The run was cut off: the wait for it failed.
        return HelperResult::failure(command.nonce, "spawn wireguard.exe: " + OsError::timed_out().text());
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

void command_worker(const StopFlag& stop, const WorkerSettings& settings) {
    const fs::path dir = settings.data_dir();
    (void)create_shared_directory(dir);
    std::uint64_t last_nonce = 0;
    while (!stop->load()) {
        if (auto carried_out = turn(dir, last_nonce, settings)) {
            last_nonce = *carried_out;
        }
        if (settings.sleep) {
            settings.sleep(settings.turn_pause);
        } else {
            std::this_thread::sleep_for(settings.turn_pause);
        }
    }
}

} // namespace tolmar
