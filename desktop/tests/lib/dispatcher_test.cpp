// The dispatcher against the fake shell: the command table, the shell's plain-text rejections, tasks on the
// worker pool, and the three commands that run at once.
#include <gtest/gtest.h>

#include <array>

#include "commands/app_state.h"
#include "commands/vpn_flag.h"
#include "lib/dispatcher.h"
#include "shell/testing/fake_app.h"
#include "support/test_server.h"
#include "platform/tests/support/wait_for.h"
#include "tunnel_test_support.h"

namespace tolmar {
namespace {

using nlohmann::json;
using shell::testing::CallRecord;
using shell::testing::FakeApp;
using namespace std::chrono_literals;

// Two local servers stand in for the accounts and relay services, so a test can count the requests
// that reach either. Members initialise in declaration order: accounts and relay come before
// state, whose initialiser reads their base_url().
struct Harness {
    test::TestServer accounts;
    test::TestServer relay;
    testing::FakeWorld world;
    FakeApp app;
    std::shared_ptr<AppState> state =
        std::make_shared<AppState>(AccountsClient(accounts.base_url()), RelayClient(relay.base_url()));
    std::shared_ptr<VpnFlag> flag = std::make_shared<VpnFlag>();

    Harness() {
        // The tunnel manager is replaced with one built on the fake world's context before the
        // state is handed to the shell.
        state->tunnel = TunnelManager(world.context());
        world.services("", false);
        // Both shared objects are registered with the shell so the dispatcher can supply them to
        // commands that take them. Without them those commands get the shell's no-managed-state
        // rejection, as missing_state_is_the_shells_rejection shows.
        app.state().manage(state);
        app.state().manage(flag);
        app.add_window("main");
        // This default relay reply makes list_servers answer an empty list unless a test registers
        // another reply.
        relay.on("GET", "/v1/servers", {.status = 200, .body = R"({"servers":[]})"});
    }

    // Dispatches one call; returns its record and whether the dispatcher took it.
    std::pair<std::shared_ptr<CallRecord>, bool> call(std::string command, json args = json::object()) {
        auto record = std::make_shared<CallRecord>();
        auto invocation = CallRecord::make(record, std::move(command), std::move(args));
        // The record is shared with the invocation's responder, so the answer can be inspected
        // after dispatch, even when it arrives later from another thread.
        bool handled = dispatch_command(app, invocation);
        if (!handled) {
            // An untouched call goes back to the shell, which rejects it itself.
            EXPECT_FALSE(record->answered());
            invocation.responder.reject_text("unknown");
        }
        return {record, handled};
    }
};

// Every known name gets the same argument object, which holds what any of them needs. Unused
// members are ignored, so each call must be taken and answered within 20 s.
TEST(Dispatcher, recognises_exactly_the_thirteen_names) {
    Harness h;
    const std::array known{"session_status",  "create_account", "login",          "logout",
                           "referral_status", "list_servers",   "connect_tunnel", "disconnect_tunnel",
                           "tunnel_status",   "tunnel_stats",   "set_vpn_state",  "vpn_diagnostics",
                           "confirm_quit"};
    for (const char* name : known) {
        auto [record, handled] =
            h.call(name, {{"number", "1"}, {"serverId", "x"}, {"killSwitch", true}, {"connected", false}});
        EXPECT_TRUE(handled) << name;
        EXPECT_TRUE(record->wait(20s)) << name << " is answered";
    }
    // Matching is exact. Case changes, a leading or trailing space, a shell plugin name, an empty
    // string and a prefix of a known name are all refused.
    const std::array unknown{"quit", "Logout", "logout ", " logout", "LOGIN", "plugin:event|listen", "", "tunnel"};
    for (const char* name : unknown) {
        EXPECT_FALSE(h.call(name).second) << "'" << name << "'";
    }
    // Pinning the table size means a command added to the table must also be added to the list
    // above.
    EXPECT_EQ(command_table.size(), 13u);
}

TEST(Dispatcher, bad_arguments_are_rejected_in_plain_text_before_any_work) {
    struct Case {
        const char* command;
        json args;
        const char* text;
    };
    // The order of checks shows here: for connect_tunnel with serverId 7 and killSwitch "true",
    // the serverId error is reported, so serverId is checked before killSwitch.
    const std::array cases{
        Case{"login", json::object(), "command `login`: missing argument `number`"},
        Case{"login", {{"number", 4829103755620187}}, "command `login`: argument `number` must be a string"},
        Case{"connect_tunnel", {{"killSwitch", true}}, "command `connect_tunnel`: missing argument `serverId`"},
        Case{"connect_tunnel",
             {{"serverId", "se-1"}, {"killSwitch", "true"}},
             "command `connect_tunnel`: argument `killSwitch` must be a boolean"},
        Case{"connect_tunnel",
             {{"serverId", 7}, {"killSwitch", "true"}},
             "command `connect_tunnel`: argument `serverId` must be a string"},
        Case{"set_vpn_state", {{"connected", 1}}, "command `set_vpn_state`: argument `connected` must be a boolean"},
        Case{"set_vpn_state", json::object(), "command `set_vpn_state`: missing argument `connected`"},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh harness, so request counts and the flag start from zero.
        Harness h;
        auto [record, handled] = h.call(c.command, c.args);
        ASSERT_TRUE(handled) << c.command;
        ASSERT_TRUE(record->wait(10s)) << c.command;
        EXPECT_FALSE(record->resolved()) << c.command;
        EXPECT_EQ(record->rejection_text(), c.text) << c.command;
        // No request reaches either server and the flag stays false, which proves the rejection
        // comes before any command work.
        EXPECT_EQ(h.accounts.request_count() + h.relay.request_count(), 0u) << c.command;
        EXPECT_FALSE(h.flag->load()) << c.command;
    }
}

TEST(Dispatcher, missing_state_is_the_shells_rejection) {
    // A bare FakeApp manages no AppState. The name is still taken, but the shell rejects it
    // because the state argument cannot be supplied.
    FakeApp app;
    auto record = std::make_shared<CallRecord>();
    auto invocation = CallRecord::make(record, "tunnel_status");
    ASSERT_TRUE(dispatch_command(app, invocation));
    ASSERT_TRUE(record->wait(10s));
    EXPECT_EQ(record->rejection_text(), "command `tunnel_status`: no managed state for argument `state`");
}

TEST(Dispatcher, program_failures_reject_with_the_error_object) {
    Harness h;
    // "123" passes argument checking because it is a string. The failure comes from the command
    // itself and is rejected with a JSON error object, not plain text.
    auto [record, handled] = h.call("login", {{"number", "123"}});
    ASSERT_TRUE(record->wait(10s));
    EXPECT_FALSE(record->resolved());
    EXPECT_EQ(record->json(), R"({"code":"invalid_account_number","message":"invalid account number"})");
}

TEST(Dispatcher, set_vpn_state_stores_the_flag_and_answers_null) {
    Harness h;
    auto [on, handled] = h.call("set_vpn_state", {{"connected", true}, {"extra", "ignored"}});
    // set_vpn_state answers synchronously inside dispatch, unlike the commands sent to the pool,
    // and it ignores unknown members such as extra.
    ASSERT_TRUE(on->answered()) << "answered before dispatch returns";
    EXPECT_EQ(on->json(), "null");
    EXPECT_TRUE(h.flag->load());
    auto [bad, _] = h.call("set_vpn_state", {{"connected", "false"}});
    EXPECT_FALSE(bad->resolved());
    EXPECT_TRUE(h.flag->load()) << "a rejected call leaves the flag";
    h.call("set_vpn_state", {{"connected", false}});
    EXPECT_FALSE(h.flag->load());
}

TEST(Dispatcher, vpn_diagnostics_answers_the_report_as_one_string) {
    Harness h;
    // This command also answers before dispatch returns and ignores its arguments. The report is
    // one JSON string with newline-separated lines, the first starting with "exe: ".
    auto [record, handled] = h.call("vpn_diagnostics", {{"anything", 1}});
    ASSERT_TRUE(record->answered());
    ASSERT_TRUE(record->resolved());
    auto report = json::parse(record->json());
    ASSERT_TRUE(report.is_string());
    EXPECT_TRUE(report.get<std::string>().starts_with("exe: ")) << report;
    EXPECT_NE(report.get<std::string>().find("\ntunnel_service (WireGuardTunnel$tolmar): "), std::string::npos);
}

TEST(Dispatcher, tasks_run_off_the_event_loop_thread) {
    Harness h;
    // The 1.5 s delay before headers keeps list_servers blocked on its worker while tunnel_status
    // runs.
    h.relay.on("GET", "/v1/servers", {.status = 200, .body = R"({"servers":[]})", .delay_before_headers = 1500ms});
    auto started = std::chrono::steady_clock::now();
    auto [slow, handled] = h.call("list_servers");
    auto [quick, _] = h.call("tunnel_status");
    // Both dispatches return within 500 ms, so neither call blocked the calling thread.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms) << "dispatch returns at once";
    EXPECT_FALSE(slow->answered());
    ASSERT_TRUE(quick->wait(10s)) << "a short task is not held up by a blocked one";
    EXPECT_FALSE(slow->answered());
    ASSERT_TRUE(slow->wait(10s));
    EXPECT_EQ(slow->json(), "[]");
    EXPECT_NE(slow->answering_thread(), std::this_thread::get_id());
}

TEST(Dispatcher, tasks_blocked_in_long_waits_leave_workers_for_tunnel_stats) {
    Harness h;
    h.relay.on("GET", "/v1/servers", {.status = 200, .body = R"({"servers":[]})", .delay_before_headers = 3s});
    std::vector<std::shared_ptr<CallRecord>> slow;
    // Four list_servers tasks each block for 3 s. tunnel_stats must still get an answer (null
    // without a tunnel) within 2 s, while all four are still unanswered.
    for (int i = 0; i < 4; ++i) {
        slow.push_back(h.call("list_servers").first);
    }
    auto stats = h.call("tunnel_stats").first;
    ASSERT_TRUE(stats->wait(2s));
    EXPECT_EQ(stats->json(), "null");
    for (const auto& record : slow) {
        EXPECT_FALSE(record->answered());
    }
}

TEST(Dispatcher, confirm_quit_does_not_wait_for_running_tasks) {
    Harness h;
    h.relay.on("GET", "/v1/servers", {.status = 200, .body = R"({"servers":[]})", .delay_before_headers = 3s});
    auto [task, _] = h.call("list_servers");
    // confirm_quit answers null at once and records one exit request with code 0, while the 3 s
    // list_servers task is still pending.
    auto [quit, handled] = h.call("confirm_quit");
    ASSERT_TRUE(quit->answered());
    EXPECT_EQ(quit->json(), "null");
    EXPECT_EQ(h.app.exit_requests, std::vector<int>{0});
    EXPECT_FALSE(task->answered()) << "the running task is not awaited";
}

} // namespace
} // namespace tolmar
