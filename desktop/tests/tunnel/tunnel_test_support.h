// Shared pieces of the tunnel tests: a temporary folder, the fake system tools and a fake helper service.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/system.h"
#include "platform/tests/support/environment.h"
#include "support/temp_dir.h"
#include "tunnel/tunnel_context.h"

namespace tolmar::testing {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

using Call = std::vector<std::string>;

// A test's own world: PROGRAMDATA, a resource folder, and the fake `sc` and `powershell` under their names in
// the test's folder (links to the one fake program, or copies where the system makes no links, with this OS's
// executable suffix), answering by the rules the test gives. The tests of one binary run one after another in
// their process, so setting the environment here races with nothing.
class FakeWorld {
public:
    FakeWorld() {
        fs::create_directories(tools_dir());
        fs::create_directories(bin_dir());
        fs::create_directories(resource_dir());
        fs::create_directories(program_data());
        test::set_environment_variable("TOLMAR_FAKE_TOOLS_DIR", path_display_text(tools_dir()));
        test::set_environment_variable("PROGRAMDATA", path_display_text(program_data()));
        test::set_environment_variable("ProgramFiles", std::nullopt);
        // This user's own data folder, for the elevated fallback's configuration (the context's on both systems;
        // on Linux the platform's own lookup finds it too).
        test::set_environment_variable("XDG_DATA_HOME", path_display_text(root_ / "local"));
        resource_cell_.set(resource_dir());

        context_.sc = install_program(bin_dir(), "sc");
        context_.powershell = install_program(bin_dir(), "powershell");
        context_.resource_dir = &resource_cell_;
        context_.local_data_dir = [local = root_ / "local"] { return std::optional<fs::path>(local); };
        context_.timing.result_poll_interval = std::chrono::milliseconds(10);
        // Long enough for the stand-in helper's answer under Wine on a loaded machine.
        context_.timing.result_deadline = std::chrono::milliseconds(2000);
        context_.timing.service_start_checks = 4;
        context_.timing.service_check_interval = std::chrono::milliseconds(10);
        // The fake helper below writes its answers as the user who runs the tests.
        context_.accept_own_answers = true;
    }
    ~FakeWorld() {
        test::set_environment_variable("TOLMAR_FAKE_TOOLS_DIR", std::nullopt);
        test::set_environment_variable("PROGRAMDATA", std::nullopt);
        test::set_environment_variable("XDG_DATA_HOME", std::nullopt);
    }

    const TunnelContext& context() const { return context_; }
    TunnelContext& context() { return context_; }

    fs::path tools_dir() const { return root_ / "tools"; }
    fs::path bin_dir() const { return root_ / "bin"; }
    fs::path resource_dir() const { return root_ / "app"; }
    fs::path program_data() const { return root_ / "programdata"; }
    fs::path data_folder() const { return program_data() / "TolmarVPN"; }
    // This user's own folder in the data folder, where its requests, configuration and answers are.
    fs::path user_folder() const { return data_folder() / path_from_utf8(current_user_id()); }
    // The configuration the elevated fallback installs, in this user's own local data folder.
    fs::path fallback_config() const { return root_ / "local" / "TolmarVPN" / "tolmar.conf"; }
    const fs::path& root() const { return root_.path(); }

    // Puts a fake program called `name` (plus the executable suffix) into `folder`, created when missing;
    // returns its path.
    fs::path install_program(const fs::path& folder, const std::string& name) const {
        fs::create_directories(folder);
        const fs::path program = folder / executable_name(name);
        std::error_code no_link;
        fs::create_symlink(TOLMAR_FAKE_TOOL, program, no_link);
        if (no_link) {
            fs::copy_file(TOLMAR_FAKE_TOOL, program);
        }
        return program;
    }
    fs::path install_helper() const { return install_program(resource_dir() / "resources", "tolmar-helper"); }
    fs::path install_wireguard() const { return install_program(resource_dir(), "wireguard"); }

    // The answering rules of one fake program (see fixtures/fake_tool.cpp).
    void rules(const std::string& program, const nlohmann::json& rules) const {
        write_file(tools_dir() / (program + ".json"), rules.dump());
    }

    // The sc rules for a helper service in `helper_state` ("RUNNING", "STOPPED" or "" for no such service) and
    // an installed tunnel service or none.
    void services(const std::string& helper_state, bool tunnel_installed) const {
        nlohmann::json helper =
            helper_state.empty()
                ? nlohmann::json{{"when", "TolmarHelper"}, {"exit", 1060}}
                : nlohmann::json{{"when", "TolmarHelper"},
                                 {"stdout", "SERVICE_NAME: TolmarHelper\n        STATE              : " +
                                                std::string(helper_state == "RUNNING" ? "4  " : "1  ") + helper_state +
                                                "\n"}};
        nlohmann::json tunnel =
            tunnel_installed ? nlohmann::json{{"when", "WireGuardTunnel$tolmar"}, {"stdout", "STATE : 4  RUNNING\n"}}
                             : nlohmann::json{{"when", "WireGuardTunnel$tolmar"}, {"exit", 1060}};
        rules("sc", nlohmann::json::array({helper, tunnel}));
    }

    // Every call of a fake program so far, in order: its name, then its arguments.
    std::vector<Call> calls() const {
        std::vector<Call> out;
        std::ifstream in(tools_dir() / "calls.log");
        for (std::string line; std::getline(in, line);) {
            out.push_back(nlohmann::json::parse(line).get<Call>());
        }
        return out;
    }

    // The calls of one program, by name.
    std::vector<Call> calls_of(const std::string& name) const {
        std::vector<Call> out;
        for (auto& call : calls()) {
            if (call.front() == name) {
                out.push_back(call);
            }
        }
        return out;
    }

private:
    test::TempDir root_;
    ResourceDir resource_cell_;
    TunnelContext context_;
};

// A stand-in for the helper service: a thread that reads command.json in this user's folder of the data folder
// every few milliseconds, as the helper does, and, for each new nonce, writes the answers `respond` makes from
// the action and the nonce to result.json beside it, one after the other with a pause of 100 ms between them.
// Each answer's file gets `mode`, then `prepare` (when given) may change it further before it is put in place.
class FakeHelper {
public:
    using Responder = std::function<std::vector<std::string>(const std::string& action, std::uint64_t nonce)>;
    using Prepare = std::function<void(const fs::path& answer_file)>;

    FakeHelper(fs::path data_folder, Responder respond, fs::perms mode = fs::perms(0644), Prepare prepare = {})
        : folder_(std::move(data_folder) / path_from_utf8(current_user_id())), respond_(std::move(respond)), mode_(mode), prepare_(std::move(prepare)),
          thread_([this] { run(); }) {}
    ~FakeHelper() {
        stop_ = true;
        thread_.join();
    }

    static std::vector<std::string> ok(const std::string&, std::uint64_t nonce) {
        return {"{\"nonce\":" + std::to_string(nonce) + ",\"ok\":true}"};
    }

    std::vector<std::string> actions() const {
        std::lock_guard lock(mutex_);
        return actions_;
    }
    // The texts of the requests taken, in order.
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void run() {
        std::uint64_t last = 0;
        while (!stop_) {
            std::stringstream text;
            {
                std::ifstream in(folder_ / "command.json", std::ios::binary);
                text << in.rdbuf();
            }
            auto request = nlohmann::json::parse(text.str(), nullptr, false);
            if (request.is_object() && request.contains("nonce") && request["nonce"].is_number_unsigned()) {
                const auto nonce = request["nonce"].get<std::uint64_t>();
                if (nonce != 0 && nonce != last) {
                    last = nonce;
                    const auto action = request.value("action", std::string());
                    {
                        std::lock_guard lock(mutex_);
                        actions_.push_back(action);
                        requests_.push_back(text.str());
                    }
                    const auto answers = respond_(action, nonce);
                    for (std::size_t i = 0; i < answers.size() && !stop_; ++i) {
                        if (i > 0) {
                            std::this_thread::sleep_for(std::chrono::milliseconds(100));
                        }
                        // Written aside and renamed, so the reader never sees half an answer. Windows refuses
                        // to replace a file while the reader has it open: try again until it is let go.
                        std::ofstream(folder_ / "result.tmp", std::ios::binary | std::ios::trunc) << answers[i];
                        std::error_code ignored;
                        fs::permissions(folder_ / "result.tmp", mode_, ignored);
                        if (prepare_) {
                            prepare_(folder_ / "result.tmp");
                        }
                        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                        for (;;) {
                            std::error_code refused;
                            fs::rename(folder_ / "result.tmp", folder_ / "result.json", refused);
                            if (!refused || stop_ || std::chrono::steady_clock::now() >= give_up) {
                                break;
                            }
                            std::this_thread::sleep_for(std::chrono::milliseconds(1));
                        }
                    }
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    }

    fs::path folder_;
    Responder respond_;
    fs::perms mode_;
    Prepare prepare_;
    mutable std::mutex mutex_;
    std::vector<std::string> actions_;
    std::vector<std::string> requests_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace tolmar::testing
