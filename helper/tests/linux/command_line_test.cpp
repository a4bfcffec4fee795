// tolmar-helper as real processes against the service manager, in a services folder of the test's own.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files.h"
#include <nlohmann/json.hpp>

#include "helper/tests/service_status_fields.h"
#include "platform/linux/service_manager/tests/test_support.h"
#include "platform/process.h"
#include "platform/service_control.h"
#include "platform/system.h"

namespace tolmar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_file;
using test::wait_for;
using test::write_file;

// The text the helper prints after "<command> failed: " when a service-manager call fails; the
// expected stderr lines below are built from it, so they compare whole lines, newline included.
constexpr std::string_view winapi_error = "IO error in winapi call";

class HelperCommandLine : public ::testing::Test {
protected:
    // PROGRAMDATA is set in this process's environment, so programs started from here that inherit
    // it look under the test's folder; data_dir is where the helper's worker is expected to make
    // its folder.
    void SetUp() override {
        data_dir = temp.path() / "data" / "TolmarVPN";
        ::setenv("PROGRAMDATA", (temp.path() / "data").c_str(), 1);
    }

    // EXPECT rather than ASSERT lets the test go on when a program cannot be started; the fallback
    // output with exit code -2 then fails every later exit-code check instead of reading an empty
    // optional.
    ProcessOutput run(const fs::path& program, std::vector<std::string> args) {
        auto output = run_process(program, args);
        EXPECT_TRUE(output.has_value()) << program;
        return output.value_or(ProcessOutput{-2, "", ""});
    }
    ProcessOutput helper(std::vector<std::string> args) { return run(test::helper_exe(), std::move(args)); }
    ProcessOutput sc_query(const std::string& name) {
        return run(fs::path(test::stand_ins_dir()) / "sc", {"query", name});
    }

    // running looks for "RUNNING" anywhere in sc's output; registered takes any zero exit of the
    // query as registered, so an unknown service must make sc exit non-zero.
    bool running(const std::string& name) { return sc_query(name).stdout_data.find("RUNNING") != std::string::npos; }
    bool registered(const std::string& name) { return sc_query(name).exit_code == 0; }

    // The service's stored record lies under the lower-case folder name ("tolmarhelper") while the
    // service is named "TolmarHelper"; a missing file gives nullopt, and malformed text makes
    // parse throw.
    std::optional<nlohmann::json> record(const std::string& folder) {
        auto text = read_file(services.path() / folder / "config");
        if (!text) {
            return std::nullopt;
        }
        return nlohmann::json::parse(*text);
    }

    // This user's own folder in the data folder, where its requests and the helper's answers are.
    fs::path user_dir() const { return data_dir / current_user_id(); }
    // A request as the desktop program makes one: its own folder, the configuration when given, the request.
    void request(std::string_view command, std::optional<std::string_view> config = std::nullopt) {
        // A failed ASSERT here returns only from request, not from the calling test. The
        // configuration is written before command.json, so a request never stands without it.
        ASSERT_TRUE(prepare_own_folder(user_dir()).has_value());
        if (config) {
            ASSERT_TRUE(write_private_file(user_dir() / "tolmar.conf", *config).has_value());
        }
        ASSERT_TRUE(write_private_file(user_dir() / "command.json", command).has_value());
    }
    std::optional<std::string> helper_answer() const { return read_file(user_dir() / "result.json"); }

    // A copy of the helper in `folder` with the fake wireguard beside it.
    fs::path helper_copy(const fs::path& folder) {
        // Copies in a folder of the test's own let a test change permissions or the fake's answer
        // file without touching the build output.
        test::copy_program(test::helper_exe(), folder / "tolmar-helper");
        test::copy_program(FAKE_WIREGUARD, folder / "wireguard");
        return folder / "tolmar-helper";
    }

    // services is built from temp.path(), so temp must stay declared before it.
    test::TempDir temp;
    test::ServiceRoot services{temp.path() / "services"};
    fs::path data_dir;
};

TEST_F(HelperCommandLine, install_registers_and_starts_the_service_once) {
    // Further arguments are ignored.
    auto first = helper({"install", "--now", "please"});
    EXPECT_EQ(first.exit_code, 0);
    EXPECT_EQ(first.stderr_data, "");
    ASSERT_TRUE(wait_for([&] { return running("TolmarHelper"); }));

    auto config = record("tolmarhelper");
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->at("name"), "TolmarHelper");
    EXPECT_EQ(config->at("display_name"), "TolmarVPN Helper");
    EXPECT_EQ(config->at("service_type"), 0x10);
    EXPECT_EQ(config->at("start_type"), 2);
    EXPECT_EQ(config->at("error_control"), 1);
    // The build's path has no blank, so it is stored unquoted; compare the quoted form in the
    // blank-path test.
    EXPECT_EQ(config->at("binary_path"), fs::path(test::helper_exe()).string());

    // The second install fails because the service already exists, and the running one is left as
    // it was.
    auto second = helper({"install"});
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_EQ(second.stderr_data, "install failed: " + std::string(winapi_error) + "\n");
    EXPECT_TRUE(running("TolmarHelper"));
}

TEST_F(HelperCommandLine, uninstall_stops_and_removes_a_running_service) {
    // Uninstall with nothing registered fails with the same service-manager text.
    auto missing = helper({"uninstall"});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.stderr_data, "uninstall failed: " + std::string(winapi_error) + "\n");

    ASSERT_EQ(helper({"install"}).exit_code, 0);
    ASSERT_TRUE(wait_for([&] { return running("TolmarHelper"); }));
    auto removed = helper({"uninstall"});
    EXPECT_EQ(removed.exit_code, 0);
    EXPECT_EQ(removed.stderr_data, "");
    // Polled until the query fails rather than checked once.
    EXPECT_TRUE(wait_for([&] { return !registered("TolmarHelper"); }));
}

TEST_F(HelperCommandLine, repair_with_nothing_registered_installs) {
    auto repaired = helper({"repair"});
    EXPECT_EQ(repaired.exit_code, 0);
    EXPECT_EQ(repaired.stderr_data, "");
    EXPECT_TRUE(wait_for([&] { return running("TolmarHelper"); }));
}

TEST_F(HelperCommandLine, repair_waits_out_the_old_service_and_the_new_one_acts_again) {
    const fs::path program = helper_copy(temp.path() / "slow");
    const std::string fake = (temp.path() / "slow" / "wireguard").string();
    // The fake succeeds after 1500 ms, long enough for the repair below to start while a run is
    // still going.
    write_file(fake + ".answer", "exit=0\ndelay_ms=1500\n");
    ASSERT_EQ(run(program, {"install"}).exit_code, 0);
    // The data folder shows that the worker is up before a request is written.
    ASSERT_TRUE(wait_for([&] { return fs::is_directory(data_dir); }));
    // Kept to show later that the repaired service is another process.
    const long old_pid = services.reported_pid("tolmarhelper");

    // The old service is busy with a run of wireguard when the repair asks it to stop.
    request(R"({"action":"up","nonce":1})", "[Interface]\nPrivateKey = AAAA\n");
    ASSERT_TRUE(wait_for([&] { return fs::exists(fake + ".started"); }));
    // The repair's exit 0 comes only after the old service has finished its run and answered nonce
    // 1, which the next check relies on.
    auto repaired = run(program, {"repair"});
    EXPECT_EQ(repaired.exit_code, 0);
    EXPECT_EQ(repaired.stderr_data, "");

    // The old service answered before it stopped; the new one runs and carries out the next request.
    EXPECT_EQ(helper_answer(), R"({"nonce":1,"ok":true})");
    ASSERT_TRUE(wait_for([&] { return running("TolmarHelper"); }));
    EXPECT_NE(services.reported_pid("tolmarhelper"), old_pid);
    // Counts the newline-terminated lines of the fake's log.
    const auto runs = [&] {
        const std::string log = read_file(fake + ".log").value_or("");
        return std::count(log.begin(), log.end(), '\n');
    };
    // (The new service may first carry out once more the request that still stands, as every start does.)
    request(R"({"action":"up","nonce":2})", "[Interface]\nPrivateKey = AAAA\n");
    // A longer deadline, since the new service may first repeat the standing request, each run
    // taking 1500 ms.
    EXPECT_TRUE(wait_for([&] { return helper_answer() == R"({"nonce":2,"ok":true})"; }, 15s));
    EXPECT_GE(runs(), 2);
}

TEST_F(HelperCommandLine, anything_else_asks_the_dispatcher_which_refuses_a_console_start) {
    // Matching is exact and case-sensitive and uses the first argument only: no arguments,
    // "INSTALL", "Repair" and "run install" all go to the dispatcher.
    const std::array<std::vector<std::string>, 4> cases{{{}, {"INSTALL"}, {"Repair"}, {"run", "install"}}};
    for (const auto& args : cases) {
        auto output = helper(args);
        EXPECT_EQ(output.exit_code, 1) << testing::PrintToString(args);
        EXPECT_EQ(output.stderr_data, "service dispatch failed: " + std::string(winapi_error) + "\n")
            << testing::PrintToString(args);
    }
    EXPECT_FALSE(registered("TolmarHelper"));
}

TEST_F(HelperCommandLine, without_rights_nothing_is_registered) {
    // temp becomes traversable by others so the unprivileged user below can reach the copy.
    fs::permissions(temp.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    // A copy the other user can reach, wherever the build folder lies.
    const fs::path program = helper_copy(temp.path() / "bin");
    // setpriv runs the copy as uid and gid 65534 with no supplementary groups.
    auto output =
        run("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", program.string(), "install"});
    EXPECT_EQ(output.exit_code, 1);
    EXPECT_EQ(output.stderr_data, "install failed: " + std::string(winapi_error) + "\n");
    EXPECT_FALSE(registered("TolmarHelper"));
}

TEST_F(HelperCommandLine, a_service_that_fails_to_start_stays_registered) {
    // The started program cannot take its service descriptors (the manager moves them above the first ten, and
    // it inherits the limit of ten open files), after the registration.
    const fs::path program = helper_copy(temp.path() / "bin");
    // The ten-file limit is inherited by the service started from this install, so the service
    // fails to start after it has been registered.
    auto first = run("/usr/bin/prlimit", {"--nofile=10", program.string(), "install"});
    EXPECT_EQ(first.exit_code, 1);
    EXPECT_EQ(first.stderr_data, "install failed: " + std::string(winapi_error) + "\n");
    EXPECT_TRUE(registered("TolmarHelper"));
    EXPECT_FALSE(running("TolmarHelper"));

    // Later attempts fail at the creation step.
    EXPECT_EQ(run(program, {"install"}).exit_code, 1);
    EXPECT_FALSE(running("TolmarHelper"));
}

TEST_F(HelperCommandLine, install_and_repair_refuse_a_folder_others_may_change) {
    const fs::path program = helper_copy(temp.path() / "open");
    const std::string folder = (temp.path() / "open").string();
    struct Case {
        const char* name;
        fs::path entry;
        fs::perms perms;
    };
    // Each case opens one entry to writes by others: the folder (all bits), the helper (others may
    // write) and the fake (group and others may write).
    const Case cases[] = {
        {"the helper's folder", temp.path() / "open", fs::perms::all},
        {"the helper", program, fs::perms(0757)},
        {"the wireguard beside it", temp.path() / "open" / "wireguard", fs::perms(0666)},
    };
    for (const auto& c : cases) {
        const auto before = fs::status(c.entry).permissions();
        fs::permissions(c.entry, c.perms);
        // The refusal names the checked folder and the entry that failed the check.
        const std::string refusal = folder + " is not safe to run the service from: " + c.entry.string() +
                                    " can be changed by others than root";
        auto installed = run(program, {"install"});
        EXPECT_EQ(installed.exit_code, 1) << c.name;
        EXPECT_EQ(installed.stderr_data, "install failed: " + refusal + "\n") << c.name;
        auto repaired = run(program, {"repair"});
        EXPECT_EQ(repaired.exit_code, 1) << c.name;
        EXPECT_EQ(repaired.stderr_data, "repair failed: " + refusal + "\n") << c.name;
        EXPECT_FALSE(registered("TolmarHelper")) << c.name;
        // Restored so that the next case tests only its own entry.
        fs::permissions(c.entry, before);
    }
    // A repair from such a folder leaves the service that runs alone.
    ASSERT_EQ(helper({"install"}).exit_code, 0);
    ASSERT_TRUE(wait_for([&] { return running("TolmarHelper"); }));
    // After a good install from the build folder, the copy's folder is opened to all; its repair
    // is refused and the registered path stays the build's helper.
    fs::permissions(temp.path() / "open", fs::perms::all);
    EXPECT_EQ(run(program, {"repair"}).exit_code, 1);
    EXPECT_TRUE(running("TolmarHelper"));
    EXPECT_EQ(record("tolmarhelper")->at("binary_path"), fs::path(test::helper_exe()).string());
}

TEST_F(HelperCommandLine, a_program_path_with_a_blank_is_registered_quoted) {
    const fs::path program = helper_copy(temp.path() / "with blank");
    ASSERT_EQ(run(program, {"install"}).exit_code, 0);
    auto config = record("tolmarhelper");
    ASSERT_TRUE(config.has_value());
    // The path contains a blank, so it is registered inside double quotes.
    EXPECT_EQ(config->at("binary_path"), "\"" + program.string() + "\"");
    EXPECT_TRUE(wait_for([&] { return running("TolmarHelper"); }));
}

TEST_F(HelperCommandLine, the_service_answers_requests_and_stops_on_shutdown) {
    const fs::path program = helper_copy(temp.path() / "bin");
    // The fake exits 1 with standard error given in hex; the error text expected below is that
    // output passed through.
    write_file((temp.path() / "bin" / "wireguard").string() + ".answer", "exit=1\nstderr_hex=6e6f\n");
    ASSERT_EQ(run(program, {"install"}).exit_code, 0);
    // Running is reported before the worker has made its data folder.
    ASSERT_TRUE(wait_for([&] { return running("TolmarHelper") && fs::is_directory(data_dir); }));
    request(R"({"action":"down","nonce":77})");
    EXPECT_TRUE(wait_for([&] { return helper_answer() == R"({"nonce":77,"ok":false,"error":"no"})"; }));

    auto manager = open_sc_manager(sc_manager_connect);
    ASSERT_TRUE(manager.has_value());
    auto service = open_service(*manager, "TolmarHelper", service_stop | service_query_status);
    ASSERT_TRUE(service.has_value());
    // Every field of a report: type, state, accepted controls, the two exit codes, checkpoint, wait hint.
    const auto fields = [&] { return test::status_fields(*service); };
    // Running reports 4 as its state and accepts controls 5.
    EXPECT_EQ(fields(), (std::vector<std::uint32_t>{0x10, 4, 5, 0, 0, 0, 0}));
    // Interrogate is accepted while pause is refused with error_invalid_service_control; shutdown
    // then stops the service.
    EXPECT_TRUE(control_service(*service, service_control_interrogate).has_value());
    auto pause = control_service(*service, service_control_pause);
    ASSERT_FALSE(pause.has_value());
    EXPECT_EQ(pause.error().code, error_invalid_service_control);
    EXPECT_TRUE(control_service(*service, service_control_shutdown).has_value());
    EXPECT_TRUE(wait_for([&] {
        auto status = query_service_status(*service);
        return status && status->current_state == service_stopped;
    }));
    EXPECT_EQ(fields(), (std::vector<std::uint32_t>{0x10, 1, 0, 0, 0, 0, 0}));
    // After the stop, a further stop control is refused.
    auto after = control_service(*service, service_control_stop);
    ASSERT_FALSE(after.has_value());
}

TEST_F(HelperCommandLine, up_and_down_through_the_wireguard_beside_the_helper) {
    ASSERT_EQ(helper({"install"}).exit_code, 0);
    ASSERT_TRUE(wait_for([&] { return fs::is_directory(data_dir); }));
    request(R"({"action":"up","nonce":100})", "[Interface]\nPrivateKey = AAAA\nAddress = 10.0.0.2/32\n\n[Peer]\n");
    ASSERT_TRUE(wait_for([&] { return helper_answer() == R"({"nonce":100,"ok":true})"; }));
    // A successful "up" leaves the tunnel service WireGuardTunnel$tolmar running; a "down" removes
    // its registration.
    EXPECT_TRUE(running("WireGuardTunnel$tolmar"));

    request(R"({"action":"down","nonce":101})");
    ASSERT_TRUE(wait_for([&] { return helper_answer() == R"({"nonce":101,"ok":true})"; }));
    EXPECT_FALSE(registered("WireGuardTunnel$tolmar"));

    // A second "down" has nothing to remove: wireguard's own message comes back.
    request(R"({"action":"down","nonce":102})");
    EXPECT_TRUE(wait_for([&] {
        return helper_answer() ==
               R"({"nonce":102,"ok":false,"error":"Tunnel service WireGuardTunnel$tolmar is not installed"})";
    }));
}

} // namespace
} // namespace tolmar
