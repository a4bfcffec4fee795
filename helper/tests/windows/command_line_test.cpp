// tolmar-helper as real processes against the system's own service control manager (Wine's, in the test
// run's prefix): install, uninstall and repair, a start the manager did not make, and the running service
// carrying out requests from this user's command.json with a fake wireguard.exe beside it. Every test leaves no service
// of ours behind.
#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include "platform/files.h"

#include "helper/command_worker.h"
#include "helper/tests/service_status_fields.h"
#include "helper/tests/windows/service_test_support.h"
#include "platform/process.h"
#include "platform/service_control.h"
#include "platform/system.h"
#include "platform/tests/support/file_io.h"
#include "platform/tests/support/temp_folder.h"
#include "platform/tests/support/wait_for.h"

namespace tolmar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_file;
using test::wait_for;
using test::write_file;

constexpr std::string_view winapi_error = "IO error in winapi call";
// The C runtime writes a line break to standard error as Windows writes one.
constexpr std::string_view line_break = "\r\n";

class HelperServiceWindows : public test::ServiceFixture {
protected:
    // This user's own folder in the data folder, where its requests and the helper's answers are.
    fs::path user_dir() const { return data_dir / path_from_utf8(current_user_id()); }
    // A request as the desktop program makes one: its own folder, the configuration when given, the request.
    void request(std::string_view command, std::optional<std::string_view> config = std::nullopt) {
        ASSERT_TRUE(prepare_own_folder(user_dir()).has_value());
        if (config) {
            ASSERT_TRUE(write_private_file(user_dir() / "tolmar.conf", *config).has_value());
        }
        ASSERT_TRUE(write_private_file(user_dir() / "command.json", command).has_value());
    }
    std::optional<std::string> helper_answer() const { return read_file(user_dir() / "result.json"); }
};

TEST_F(HelperServiceWindows, install_registers_and_starts_the_service_once) {
    const fs::path program = helper_copy(temp / "bin");
    // Further arguments are ignored.
    auto first = run(program, {"install", "--now", "please"});
    EXPECT_EQ(first.exit_code, 0);
    EXPECT_EQ(first.stderr_data, "");
    ASSERT_TRUE(wait_for([&] { return running("TolmarHelper"); }));

    const auto config = test::service_config("TolmarHelper");
    ASSERT_TRUE(config);
    EXPECT_EQ(config->display_name, L"TolmarVPN Helper");
    EXPECT_EQ(config->service_type, 0x10u);
    EXPECT_EQ(config->start_type, 2u);
    EXPECT_EQ(config->error_control, 1u);
    EXPECT_EQ(fs::path(config->binary_path), program);
    EXPECT_EQ(config->account, L"LocalSystem");

    auto second = run(program, {"install"});
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_EQ(second.stderr_data, "install failed: " + std::string(winapi_error) + std::string(line_break));
    EXPECT_TRUE(running("TolmarHelper"));
}

TEST_F(HelperServiceWindows, sc_query_reports_the_running_service) {
    const fs::path program = helper_copy(temp / "bin");
    ASSERT_EQ(run(program, {"install"}).exit_code, 0);
    ASSERT_TRUE(wait_for([&] { return running("TolmarHelper"); }));
    const auto query = sc_query("TolmarHelper");
    EXPECT_EQ(query.exit_code, 0);
    EXPECT_NE(query.stdout_data.find("SERVICE_NAME: TolmarHelper"), std::string::npos) << query.stdout_data;
    EXPECT_NE(query.stdout_data.find("RUNNING"), std::string::npos) << query.stdout_data;
    EXPECT_NE(query.stdout_data.find("WIN32_OWN_PROCESS"), std::string::npos) << query.stdout_data;
}

TEST_F(HelperServiceWindows, uninstall_stops_and_removes_a_running_service) {
    const fs::path program = helper_copy(temp / "bin");
    auto missing = run(program, {"uninstall"});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.stderr_data, "uninstall failed: " + std::string(winapi_error) + std::string(line_break));

    ASSERT_EQ(run(program, {"install"}).exit_code, 0);
    ASSERT_TRUE(wait_for([&] { return running("TolmarHelper"); }));
    const auto pid = test::service_process_id("TolmarHelper");
    ASSERT_NE(pid, 0u);
    auto removed = run(program, {"uninstall"});
    EXPECT_EQ(removed.exit_code, 0);
    EXPECT_EQ(removed.stderr_data, "");
    EXPECT_TRUE(wait_for([&] { return !registered("TolmarHelper"); }));
    // The service's process has ended with the service.
    EXPECT_TRUE(wait_for([&] { return !test::process_running(pid); }));
}

TEST_F(HelperServiceWindows, repair_with_nothing_registered_installs) {
    const fs::path program = helper_copy(temp / "bin");
    auto repaired = run(program, {"repair"});
    EXPECT_EQ(repaired.exit_code, 0);
    EXPECT_EQ(repaired.stderr_data, "");
    EXPECT_TRUE(wait_for([&] { return running("TolmarHelper"); }));
}

TEST_F(HelperServiceWindows, repair_waits_out_the_old_service_and_the_new_one_acts_again) {
    const fs::path program = helper_copy(temp / "bin");
    answer("exit=0\ndelay_ms=1500\n");
    ASSERT_EQ(run(program, {"install"}).exit_code, 0);
    ASSERT_TRUE(wait_for([&] { return running("TolmarHelper") && fs::is_directory(data_dir); }));
    const auto old_pid = test::service_process_id("TolmarHelper");

    // The old service is busy with a run of wireguard when the repair asks it to stop.
    request(R"({"action":"up","nonce":1})", "[Interface]\nPrivateKey = AAAA\n");
    ASSERT_TRUE(wait_for([&] { return fs::exists(beside_wireguard(".started")); }));
    auto repaired = run(program, {"repair"});
    EXPECT_EQ(repaired.exit_code, 0);
    EXPECT_EQ(repaired.stderr_data, "");

    // The old service answered before it stopped and took the request; the new one runs and carries out the
    // next request.
    EXPECT_EQ(helper_answer(), R"({"nonce":1,"ok":true})");
    ASSERT_TRUE(wait_for([&] { return running("TolmarHelper"); }));
    EXPECT_NE(test::service_process_id("TolmarHelper"), old_pid);
    // (The new service may first carry out once more the request that still stands, as every start does.)
    request(R"({"action":"up","nonce":2})", "[Interface]\nPrivateKey = AAAA\n");
    EXPECT_TRUE(wait_for([&] { return helper_answer() == R"({"nonce":2,"ok":true})"; }, 15s));
    EXPECT_GE(wireguard_runs(), 2);
}

TEST_F(HelperServiceWindows, anything_else_asks_the_dispatcher_which_refuses_a_start_not_made_by_the_manager) {
    const fs::path program = helper_copy(temp / "bin");
    const std::array<std::vector<std::string>, 4> cases{{{}, {"INSTALL"}, {"Repair"}, {"run", "install"}}};
    for (const auto& args : cases) {
        auto output = run(program, args);
        EXPECT_EQ(output.exit_code, 1) << ::testing::PrintToString(args);
        EXPECT_EQ(output.stderr_data, "service dispatch failed: " + std::string(winapi_error) + std::string(line_break))
            << ::testing::PrintToString(args);
    }
    EXPECT_FALSE(registered("TolmarHelper"));
}

TEST_F(HelperServiceWindows, a_program_path_with_a_blank_is_registered_quoted) {
    const fs::path program = helper_copy(temp / "with blank");
    ASSERT_EQ(run(program, {"install"}).exit_code, 0);
    const auto config = test::service_config("TolmarHelper");
    ASSERT_TRUE(config);
    EXPECT_EQ(config->binary_path, L"\"" + program.native() + L"\"");
    EXPECT_TRUE(wait_for([&] { return running("TolmarHelper"); }));
}

TEST_F(HelperServiceWindows, the_service_answers_requests_reports_its_status_and_stops) {
    const fs::path program = helper_copy(temp / "bin");
    answer("exit=1\nstderr_hex=6e6f\n");
    ASSERT_EQ(run(program, {"install"}).exit_code, 0);
    ASSERT_TRUE(wait_for([&] { return running("TolmarHelper") && fs::is_directory(data_dir); }));
    request(R"({"action":"down","nonce":77})");
    EXPECT_TRUE(wait_for([&] { return helper_answer() == R"({"nonce":77,"ok":false,"error":"no"})"; }));

    auto manager = open_sc_manager(sc_manager_connect);
    ASSERT_TRUE(manager.has_value());
    // The handle may pause, so a refused pause is the service's refusal, not a missing right.
    auto service = open_service(*manager, "TolmarHelper",
                                service_stop | service_query_status | service_interrogate | service_pause_continue);
    ASSERT_TRUE(service.has_value());
    // Every field of a report: type, state, accepted controls, the two exit codes, checkpoint, wait hint.
    const auto fields = [&] { return test::status_fields(*service); };
    EXPECT_EQ(fields(), (std::vector<std::uint32_t>{0x10, 4, 5, 0, 0, 0, 0}));
    EXPECT_TRUE(control_service(*service, service_control_interrogate).has_value());
    auto pause = control_service(*service, service_control_pause);
    ASSERT_FALSE(pause.has_value());
    EXPECT_EQ(pause.error().code, error_invalid_service_control) << pause.error().text();
    EXPECT_TRUE(running("TolmarHelper"));

    EXPECT_TRUE(control_service(*service, service_control_stop).has_value());
    EXPECT_TRUE(wait_for([&] {
        auto status = query_service_status(*service);
        return status && status->current_state == service_stopped;
    }));
    EXPECT_EQ(fields(), (std::vector<std::uint32_t>{0x10, 1, 0, 0, 0, 0, 0}));
    auto after = control_service(*service, service_control_stop);
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error().code, error_service_not_active);
}

TEST_F(HelperServiceWindows, up_and_down_through_the_wireguard_beside_the_helper) {
    const fs::path program = helper_copy(temp / "bin");
    answer("register=1\n");
    ASSERT_EQ(run(program, {"install"}).exit_code, 0);
    ASSERT_TRUE(wait_for([&] { return running("TolmarHelper") && fs::is_directory(data_dir); }));
    request(R"({"action":"up","nonce":100})", "[Interface]\nPrivateKey = AAAA\nAddress = 10.0.0.2/32\n\n[Peer]\n");
    ASSERT_TRUE(wait_for([&] { return helper_answer() == R"({"nonce":100,"ok":true})"; }));
    EXPECT_TRUE(registered("WireGuardTunnel$tolmar"));
    // wireguard.exe was given the full path of the helper's copy of the configuration.
    EXPECT_EQ(wireguard_log(),
              "/installtunnelservice\t" + path_display_text(data_dir / "tunnel" / "tolmar.conf") + "\n");

    request(R"({"action":"down","nonce":101})");
    ASSERT_TRUE(wait_for([&] { return helper_answer() == R"({"nonce":101,"ok":true})"; }))
        << helper_answer().value_or("no answer");
    EXPECT_FALSE(registered("WireGuardTunnel$tolmar"));

    // A second "down" has nothing to remove: wireguard's own message comes back.
    request(R"({"action":"down","nonce":102})");
    EXPECT_TRUE(wait_for([&] {
        return helper_answer() ==
               R"({"nonce":102,"ok":false,"error":"Tunnel service WireGuardTunnel$tolmar is not installed"})";
    }));
    EXPECT_TRUE(running("TolmarHelper"));
}

TEST_F(HelperServiceWindows, install_and_repair_refuse_a_folder_others_may_change) {
    const fs::path folder = temp / "open";
    const fs::path program = helper_copy(folder);
    // Everyone may do everything in the folder (under Wine: the folder's mode lets everyone write).
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;OICI;FA;;;WD)", SDDL_REVISION_1,
                                                                       &descriptor, nullptr));
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
    const DWORD set = ::SetNamedSecurityInfoW(const_cast<wchar_t*>(folder.c_str()), SE_FILE_OBJECT,
                                              DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl, nullptr);
    ::LocalFree(descriptor);
    ASSERT_EQ(set, static_cast<DWORD>(ERROR_SUCCESS));

    const std::string refusal = path_display_text(folder) +
                                " is not safe to run the service from: " + path_display_text(folder) +
                                " can be changed by others than SYSTEM, the Administrators group and TrustedInstaller";
    auto installed = run(program, {"install"});
    EXPECT_EQ(installed.exit_code, 1);
    EXPECT_EQ(installed.stderr_data, "install failed: " + refusal + std::string(line_break));
    EXPECT_FALSE(registered("TolmarHelper"));
    auto repaired = run(program, {"repair"});
    EXPECT_EQ(repaired.exit_code, 1);
    EXPECT_EQ(repaired.stderr_data, "repair failed: " + refusal + std::string(line_break));
    EXPECT_FALSE(registered("TolmarHelper"));
}

} // namespace
} // namespace tolmar
