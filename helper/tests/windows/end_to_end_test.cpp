// The desktop program's tunnel layer against the running helper service, through the system's own sc.exe and
// service control manager (Wine's): the bring-up and take-down go through the command files, wireguard.exe (a
// fake that registers and removes the tunnel service with the manager, as WireGuard does) runs inside the
// service, and no elevation is ever needed.
#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "helper/tests/tunnel_request.h"
#include "helper/tests/windows/service_test_support.h"
#include "tunnel/program_search.h"
#include "tunnel/tunnel_context.h"
#include "tunnel/tunnel_control.h"

namespace tolmar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::config_text;
using test::read_file;
using test::wait_for;
using test::write_file;

class EndToEndWindows : public test::ServiceFixture {
protected:
    void SetUp() override {
        test::ServiceFixture::SetUp();
        // The desktop program's folder: the helper with wireguard.exe beside it, installed as its service.
        app_dir = temp / "TolmarVPN app";
        program = helper_copy(app_dir);
        answer("register=1\n");
        ASSERT_EQ(run(program, {"install"}).exit_code, 0);
        ASSERT_TRUE(wait_for([&] { return running("TolmarHelper") && fs::is_directory(data_dir); }));
        resource_dir.set(app_dir);
        context.resource_dir = &resource_dir;
        // sc.exe from the system folder, as the desktop program has it. Wine's powershell.exe is a stub that
        // ends every script with exit code 0, so an elevated run would pass for a success without doing
        // anything: the context names a PowerShell that does not exist, so that any elevation fails.
        context.powershell = temp / "no PowerShell" / "powershell.exe";
        // Wine runs the service as the test's own user and makes every file that user's: the helper's answers
        // read as written by this user, not by the service account as they do on Windows.
        context.accept_own_answers = true;
    }

    bool helper_answered() { return test::helper_answered(data_dir); }

    fs::path app_dir;
    fs::path program;
    ResourceDir resource_dir;
    TunnelContext context;
};

TEST_F(EndToEndWindows, bring_up_and_take_down_through_the_running_helper_service) {
    ASSERT_EQ(context.sc, system_tool("sc"));
    ASSERT_FALSE(registered("WireGuardTunnel$tolmar"));

    // Nothing recorded and no tunnel service: nothing to do.
    auto idle = take_down(false, context);
    ASSERT_TRUE(idle.has_value()) << idle.error().to_message();
    EXPECT_EQ(*idle, TakeDown::NothingToDo);

    for (int round = 0; round < 2; ++round) {
        auto up = tunnel_up(config_text, context);
        ASSERT_TRUE(up.has_value()) << round << ": " << up.error().to_message();
        EXPECT_TRUE(helper_answered()) << round;
        EXPECT_TRUE(registered("WireGuardTunnel$tolmar")) << round;
        EXPECT_EQ(read_file(data_dir / "tunnel" / "tolmar.conf"), std::string(config_text)) << round;
        EXPECT_EQ(read_file(test::user_folder(data_dir) / "tolmar.conf"), std::string(config_text)) << round;

        auto down = take_down(true, context);
        ASSERT_TRUE(down.has_value()) << round << ": " << down.error().to_message();
        EXPECT_EQ(*down, TakeDown::Done) << round;
        EXPECT_TRUE(helper_answered()) << round;
        EXPECT_FALSE(registered("WireGuardTunnel$tolmar")) << round;
    }
    // wireguard.exe ran inside the service, with the path of the helper's copy of the configuration.
    const std::string install =
        "/installtunnelservice\t" + path_display_text(data_dir / "tunnel" / "tolmar.conf") + "\n";
    const std::string remove = "/uninstalltunnelservice\ttolmar\n";
    EXPECT_EQ(wireguard_log(), install + remove + install + remove);
    EXPECT_TRUE(running("TolmarHelper"));
}

TEST_F(EndToEndWindows, a_failed_helper_request_falls_back_to_an_elevated_run) {
    // wireguard.exe fails inside the service; the bring-up turns to elevation, which needs PowerShell.
    answer("exit=1\nstderr_hex=6e6f\n");
    auto up = tunnel_up(config_text, context);
    ASSERT_FALSE(up.has_value());
    EXPECT_TRUE(up.error().to_message().starts_with("tunnel error: spawn powershell: ")) << up.error().to_message();
    EXPECT_TRUE(read_file(test::user_folder(data_dir) / "result.json")
                    .value_or("")
                    .ends_with(R"(,"ok":false,"error":"no"})"));
    EXPECT_EQ(wireguard_runs(), 1);
}

TEST_F(EndToEndWindows, an_answer_the_service_account_did_not_write_is_refused) {
    // The helper's own run takes longer than the desktop waits, so the only answer in time is a forged one: a
    // success for the request standing in command.json, written by this user as any other could write it.
    answer("delay_ms=8000\n");
    context.timing.result_deadline = 3s;
    std::atomic<bool> done{false};
    std::thread forger([&] {
        std::string answered;
        while (!done.load()) {
            const auto command = read_file(test::user_folder(data_dir) / "command.json").value_or("");
            const auto nonce = test::nonce_digits(command);
            if (command != answered && !nonce.empty()) {
                write_file(test::user_folder(data_dir) / "result.json", "{\"nonce\":" + nonce + ",\"ok\":true}");
                answered = command;
            }
            std::this_thread::sleep_for(10ms);
        }
    });

    // The production rule: only a file of the service account answers, so the desktop waits out its deadline
    // and turns to elevation, although a matching success stands in result.json.
    context.accept_own_answers = false;
    auto refused = tunnel_up(config_text, context);
    EXPECT_FALSE(refused.has_value());
    if (!refused) {
        EXPECT_TRUE(refused.error().to_message().starts_with("tunnel error: spawn powershell: "))
            << refused.error().to_message();
    }
    EXPECT_TRUE(helper_answered());

    // The same forgery passes once files of this user count: what refused it was the owner check alone.
    context.accept_own_answers = true;
    auto accepted = tunnel_up(config_text, context);
    EXPECT_TRUE(accepted.has_value()) << accepted.error().to_message();

    done.store(true);
    forger.join();
}

} // namespace
} // namespace tolmar
