#include "tunnel/tunnel_control.h"

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "common/text.h"
#include "platform/files.h"
#include "tunnel/tool_calls.h"

namespace tolmar {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view config_file = "tolmar.conf";
constexpr std::string_view command_file = "command.json";
constexpr std::string_view result_file = "result.json";
// Far more than any answer of the helper service; a larger file is no answer and is never read whole.
constexpr std::size_t max_answer_bytes = 1024 * 1024;
// What the helper service and the elevated install take of a configuration at most.
constexpr std::size_t max_config_bytes = 64 * 1024;

// Whether an answer's file can only have been written by the helper service. Until the helper keeps the data
// folder, someone else may have made the user's folder or what is in it, and an answer that anyone but the
// helper could have written there must not pass for the helper's.
bool written_by_helper(FileWriter writer, const TunnelContext& context) {
    return writer == FileWriter::service || (context.accept_own_answers && writer == FileWriter::self);
}

// This user's own folder in the data folder, named by the user's id; none when the id cannot be told.
std::optional<fs::path> user_folder(const fs::path& data) {
    const std::string id = current_user_id();
    if (id.empty()) {
        return std::nullopt;
    }
    return data / path_from_utf8(id);
}

// Makes `folder` this user's own and writes the configuration into it, for this user alone.
tl::expected<void, OsError> write_own_config(const fs::path& folder, std::string_view config) {
    if (auto prepared = prepare_own_folder(folder); !prepared) {
        return prepared;
    }
    return write_private_file(folder / config_file, config);
}

// A write that failed, and the detail's prefix it reaches the caller with.
struct WriteFailure {
    std::string_view what; // "write config: " or "write command: "
    OsError error;
};

// Puts the request's files into the user's folder: the configuration first when it is given, then, with an
// older answer deleted, command.json. The data folder itself is never made here.
tl::expected<void, WriteFailure> write_request(const fs::path& data, const fs::path& folder, const std::string* config,
                                               const std::string& request) {
    const std::string_view config_failure = "write config: ";
    const std::string_view command_failure = "write command: ";
    std::error_code ignored;
    if (fs::exists(fs::symlink_status(data, ignored))) {
        if (auto prepared = prepare_own_folder(folder); !prepared) {
            return tl::unexpected(WriteFailure{config ? config_failure : command_failure, prepared.error()});
        }
    }
    if (config) {
        if (auto written = write_private_file(folder / config_file, *config); !written) {
            return tl::unexpected(WriteFailure{config_failure, written.error()});
        }
    }
    (void)remove_file(folder / result_file); // a missing or undeletable answer is fine: the nonce tells answers apart
    if (auto written = write_private_file(folder / command_file, request); !written) {
        return tl::unexpected(WriteFailure{command_failure, written.error()});
    }
    return {};
}

// One request to the helper service, with the configuration to write with it when it is given. One deadline
// covers it all: while another user's entry stands in the way of the user's folder or its files (the helper
// service claims the folder for this user on its next turn), writing them is tried again each poll interval;
// then the answer is waited for until the same deadline.
Result<void> send_request(std::string_view action, const std::string* config, const TunnelContext& context) {
    const auto deadline = std::chrono::steady_clock::now() + context.timing.result_deadline;
    const auto data = data_dir();
    const auto folder = user_folder(data);
    if (!folder) {
        return fail(AppError::tunnel("write command: this user's id cannot be told"));
    }
    const std::uint64_t nonce = make_nonce(std::chrono::system_clock::now());
    const std::string request = helper_command_text(action, nonce);
    for (;;) {
        auto written = write_request(data, *folder, config, request);
        if (written) {
            break;
        }
        if (!is_another_users_entry(written.error().error) || std::chrono::steady_clock::now() >= deadline) {
            return fail(AppError::tunnel(std::string(written.error().what) + written.error().error.text()));
        }
        std::this_thread::sleep_for(context.timing.result_poll_interval);
    }

    const auto result_path = *folder / result_file;
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return fail(AppError::tunnel("helper did not respond"));
        }
        // Only a regular file is read, so nothing planted at the path (a FIFO, say) can block this wait.
        auto answer = read_regular_file(result_path, max_answer_bytes);
        if (answer && written_by_helper(answer->writer, context) && is_valid_utf8(answer->data)) {
            switch (check_helper_answer(answer->data, nonce)) {
            case HelperAnswer::Success:
                return {};
            case HelperAnswer::Failure:
                return fail(AppError::tunnel("helper: " + std::string(trim_unicode_whitespace(answer->data))));
            case HelperAnswer::NotYet:
                break;
            }
        }
        std::this_thread::sleep_for(context.timing.result_poll_interval);
    }
}

// Waits for the helper service to run after its repair.
bool wait_for_helper_service(const TunnelContext& context) {
    for (int check = 0; check < context.timing.service_start_checks; ++check) {
        if (helper_service_running(context)) {
            return true;
        }
        std::this_thread::sleep_for(context.timing.service_check_interval);
    }
    return false; // "helper service did not start"; the bring-up drops it and turns to its fallback
}

// The helper path of the bring-up, with the configuration still to be written when the user's folder was in
// another user's way before; any failure only sends the bring-up on to its fallback.
bool bring_up_through_helper(const std::string* deferred_config, const TunnelContext& context) {
    auto helper = find_helper_exe(context.candidates());
    if (!helper) {
        return false;
    }
    if (!helper_service_running(context)) {
        const std::array<std::string, 1> repair{"repair"};
        if (!run_elevated(*helper, repair, context)) {
            return false;
        }
        if (!wait_for_helper_service(context)) {
            return false;
        }
    }
    return send_request("up", deferred_config, context).has_value();
}

Result<void> remove_tunnel_service_elevated(const TunnelContext& context) {
    const std::array<std::string, 2> args{"/uninstalltunnelservice", std::string(tunnel_name)};
    return run_wireguard_elevated(args, context);
}

// The elevated fallback's install, from a tolmar.conf in this user's own local data folder, where nobody else
// can put anything: written there, an installed tunnel service removed (its outcome dropped), and the file
// checked once more, right before the install, to be a regular file with a single link that only this user (or
// the system's service account) can have written.
Result<void> install_elevated(std::string_view config, const TunnelContext& context) {
    const auto local = context.local_data_dir();
    if (!local) {
        return fail(AppError::tunnel("write config: this user's local data folder cannot be told"));
    }
    const fs::path folder = *local / "TolmarVPN";
    const fs::path path = folder / config_file;
    if (auto written = write_own_config(folder, config); !written) {
        return fail(AppError::tunnel("write config: " + written.error().text()));
    }
    if (tunnel_service_installed(context)) {
        (void)remove_tunnel_service_elevated(context);
    }
    auto checked = read_regular_file(path, max_config_bytes);
    if (!checked) {
        return fail(AppError::tunnel("write config: " + checked.error().text()));
    }
    if (checked->writer != FileWriter::self && checked->writer != FileWriter::service) {
        return fail(AppError::tunnel("write config: " + path_text(path) + " can be written by another user"));
    }
    const std::array<std::string, 2> install{"/installtunnelservice", path_text(path)};
    return run_wireguard_elevated(install, context);
}

} // namespace

std::filesystem::path data_dir() {
    auto base = environment_variable("PROGRAMDATA");
    return (base ? path_from_utf8(*base) : default_program_data()) / "TolmarVPN";
}

std::uint64_t make_nonce(std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    const auto since_epoch = now.time_since_epoch();
    if (since_epoch < nanoseconds::zero()) {
        return 1;
    }
    const auto whole_seconds = duration_cast<seconds>(since_epoch);
    const auto nanos = duration_cast<nanoseconds>(since_epoch - whole_seconds);
    const std::uint64_t nonce = static_cast<std::uint64_t>(whole_seconds.count()) * 1'000'000'000ull +
                                static_cast<std::uint64_t>(nanos.count());
    return nonce == 0 ? 1 : nonce;
}

std::string helper_command_text(std::string_view action, std::uint64_t nonce) {
    std::string text = R"({"action":")";
    text += action;
    text += R"(","nonce":)";
    text += std::to_string(nonce);
    text += '}';
    return text;
}

HelperAnswer check_helper_answer(std::string_view text, std::uint64_t nonce) {
    const std::string needle = "\"nonce\":" + std::to_string(nonce);
    bool answers = false;
    for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) {
        const std::size_t after = at + needle.size();
        if (after == text.size() || text[after] < '0' || text[after] > '9') {
            answers = true;
            break;
        }
    }
    if (!answers) {
        return HelperAnswer::NotYet;
    }
    return text.find("\"ok\":true") != std::string_view::npos ? HelperAnswer::Success : HelperAnswer::Failure;
}

Result<void> helper_request(std::string_view action, const TunnelContext& context) {
    return send_request(action, nullptr, context);
}

Result<void> tunnel_up(std::string_view config, const TunnelContext& context) {
    const auto data = data_dir();
    // Made when missing. One that another user made, or one another user could replace, is no dead end: the
    // helper service takes it over when it starts (the repair below starts it) or on its next turn.
    if (auto prepared = prepare_shared_folder(data); !prepared && !is_another_users_entry(prepared.error())) {
        return fail(AppError::tunnel("create data dir: " + prepared.error().text()));
    }
    // The file holds the private key: in this user's own folder, readable by this user alone. While another
    // user's entry is in its way, it is written with the request, within the request's deadline.
    const std::string text(config);
    const auto folder = user_folder(data);
    bool deferred = false;
    if (folder) {
        if (auto written = write_own_config(*folder, config); !written) {
            if (!is_another_users_entry(written.error())) {
                return fail(AppError::tunnel("write config: " + written.error().text()));
            }
            deferred = true;
        }
        if (bring_up_through_helper(deferred ? &text : nullptr, context)) {
            return {};
        }
    }
    return install_elevated(config, context);
}

Result<TakeDown> take_down(bool connection_recorded, const TunnelContext& context) {
    if (!connection_recorded && !tunnel_service_installed(context)) {
        return TakeDown::NothingToDo;
    }
    if (helper_service_running(context) && helper_request("down", context)) {
        return TakeDown::Done;
    }
    if (tunnel_service_installed(context)) {
        if (auto removed = remove_tunnel_service_elevated(context); !removed) {
            return tl::unexpected(removed.error());
        }
    }
    return TakeDown::Done;
}

} // namespace tolmar
