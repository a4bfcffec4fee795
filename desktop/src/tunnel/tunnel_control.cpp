#include "tunnel/tunnel_control.h"

#include <array>
#include <string>
#include <thread>

#include "common/text.h"
#include "platform/files.h"
#include "tunnel/tool_calls.h"

namespace tolmar {
namespace {

constexpr std::string_view config_file = "tolmar.conf";
constexpr std::string_view command_file = "command.json";
constexpr std::string_view result_file = "result.json";
// Far more than any answer of the helper service; a larger file is no answer and is never read whole.
constexpr std::size_t max_answer_bytes = 1024 * 1024;

// Whether an answer's file can only have been written by the helper service. Anyone may create files in a
// data folder the helper does not keep, and an answer planted there must not pass for the helper's.
bool written_by_helper(FileWriter writer, const TunnelContext& context) {
    return writer == FileWriter::service || (context.accept_own_answers && writer == FileWriter::self);
}

// Writes the configuration to `path` for this user alone. Another user's file at the name is waited out for the
// timing's config_wait (the helper service removes one that no request has taken, once its grace has passed);
// that failure after the wait, and every other at once, fails with "write config: {}".
Result<void> write_config(const std::filesystem::path& path, std::string_view config, const TunnelContext& context) {
    const auto give_up = std::chrono::steady_clock::now() + context.timing.config_wait;
    for (;;) {
        auto written = write_private_file(path, config);
        if (written) {
            return {};
        }
        if (!is_another_users_entry(written.error()) || std::chrono::steady_clock::now() >= give_up) {
            return fail(AppError::tunnel("write config: " + written.error().text()));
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

// The helper path of the bring-up; any failure only sends the bring-up on to its fallback.
bool bring_up_through_helper(const TunnelContext& context) {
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
    return helper_request("up", context).has_value();
}

Result<void> remove_tunnel_service_elevated(const TunnelContext& context) {
    const std::array<std::string, 2> args{"/uninstalltunnelservice", std::string(tunnel_name)};
    return run_wireguard_elevated(args, context);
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
    const auto folder = data_dir();
    const std::uint64_t nonce = make_nonce(std::chrono::system_clock::now());
    const auto result_path = folder / result_file;

    (void)remove_file(result_path); // a missing or undeletable answer is fine: the nonce tells answers apart

    // The request goes in whole, by a rename. Another user's request standing at the name is the helper's to
    // take within one of its turns; until then, and no longer than the wait for an answer, it is tried again.
    const std::string request = helper_command_text(action, nonce);
    const auto give_up = std::chrono::steady_clock::now() + context.timing.result_deadline;
    for (;;) {
        auto placed = place_file(folder / command_file, request);
        if (placed) {
            break;
        }
        if (!is_another_users_entry(placed.error()) || std::chrono::steady_clock::now() >= give_up) {
            return fail(AppError::tunnel("write command: " + placed.error().text()));
        }
        std::this_thread::sleep_for(context.timing.result_poll_interval);
    }

    const auto deadline = std::chrono::steady_clock::now() + context.timing.result_deadline;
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

Result<void> tunnel_up(std::string_view config, const TunnelContext& context) {
    const auto folder = data_dir();
    // Made when missing; used only when no other user can replace it or what this user writes into it.
    if (auto prepared = prepare_shared_folder(folder); !prepared) {
        return fail(AppError::tunnel("create data dir: " + prepared.error().text()));
    }
    const auto config_path = folder / config_file;
    // The file holds the private key: owned by this user and readable by it alone, never written through a
    // link or into a file someone else left at the path.
    if (auto written = write_config(config_path, config, context); !written) {
        return written;
    }

    if (bring_up_through_helper(context)) {
        return {};
    }

    // The helper service takes tolmar.conf from the folder when it reads it; the elevated install needs it
    // there again.
    if (auto written = write_config(config_path, config, context); !written) {
        return written;
    }

    if (tunnel_service_installed(context)) {
        (void)remove_tunnel_service_elevated(context);
        // The removal waited for its prompt, long enough for the helper service to have removed a tolmar.conf
        // that no request took: written again, so the install finds it.
        if (auto written = write_config(config_path, config, context); !written) {
            return written;
        }
    }
    const std::array<std::string, 2> install{"/installtunnelservice", path_text(config_path)};
    return run_wireguard_elevated(install, context);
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
