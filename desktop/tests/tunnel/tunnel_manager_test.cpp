/*
 * Tests TunnelManager, which keeps the record of the current connection on top of the tunnel
 * control functions, using the same FakeWorld of fake programs. The tests check that connect
 * records only on success, that stats reads two counters from powershell output, that disconnect
 * clears the record even when the take-down fails, and that the record stays readable while a
 * child process runs.
 */
#include "tunnel/tunnel_manager.h"

#include <gtest/gtest.h>

#include "platform/tests/support/wait_for.h"
#include "tunnel_test_support.h"

namespace tolmar {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Call;
using testing::FakeHelper;
using testing::FakeWorld;

ConnectionInfo connection(const std::string& server) {
    // Server id, display name, a fixed 44-character string of 43 'A's and '=', the assigned
    // address and kill switch on.
    return ConnectionInfo{server, "Server " + server, std::string(43, 'A') + "=", "10.64.0.2/32", true};
}

TEST(TunnelManager, starts_with_nothing_recorded_and_starts_no_process) {
    FakeWorld world;
    TunnelManager manager(world.context());
    // A new manager reports nothing recorded and runs no program.
    EXPECT_EQ(manager.status(), TunnelStatus{});
    EXPECT_EQ(manager.current(), std::nullopt);
    EXPECT_EQ(manager.stats(), std::nullopt);
    EXPECT_TRUE(world.calls().empty());
}

TEST(TunnelManager, connect_records_and_replaces_only_on_success) {
    FakeWorld world;
    world.services("", false);
    world.install_wireguard();
    TunnelManager manager(world.context());

    // Neither service exists, so connect goes straight to the elevated install, which succeeds.
    ASSERT_TRUE(manager.connect("config", connection("se-1")));
    EXPECT_EQ(manager.current(), connection("se-1"));
    EXPECT_EQ(manager.status(), (TunnelStatus{true, "se-1", "Server se-1", "10.64.0.2/32", true}));

    // The elevated install now fails with stderr "denied"; the record of se-1 must survive that
    // failure.
    world.rules("powershell", json::array({{{"exit", 1}, {"stderr", "denied"}}}));
    auto failed = manager.connect("config", connection("de-2"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), AppError::tunnel("elevated command failed: denied"));
    EXPECT_EQ(manager.current(), connection("se-1"));

    world.rules("powershell", json::array({{{"exit", 0}}}));
    auto other = connection("de-2");
    other.kill_switch = false;
    other.assigned_ip = "10.64.0.9/32";
    ASSERT_TRUE(manager.connect("config", other));
    EXPECT_EQ(manager.status(), (TunnelStatus{true, "de-2", "Server de-2", "10.64.0.9/32", false}));
}

TEST(TunnelManager, stats_read_the_fixed_adapter_while_connected) {
    FakeWorld world;
    world.services("", false);
    world.install_wireguard();
    TunnelManager manager(world.context());
    ASSERT_TRUE(manager.connect("config", connection("se-1")));

    // "5 7" gives rx 5 and tx 7, and the query names the adapter 'tolmar'.
    world.rules("powershell", json::array({{{"stdout", "5 7\n"}}}));
    EXPECT_EQ(manager.stats(), (TunnelStats{5, 7}));
    EXPECT_NE(world.calls().back().back().find("-Name 'tolmar'"), std::string::npos);

    // Empty output gives no stats, not zeros.
    world.rules("powershell", json::array({{{"stdout", ""}}})); // no adapter of that name
    EXPECT_EQ(manager.stats(), std::nullopt);
}

// Nothing recorded and no tunnel service: one tunnel query and no helper request.
TEST(TunnelManager, disconnect_with_nothing_to_take_down_only_asks_sc) {
    FakeWorld world;
    world.services("RUNNING", false);
    TunnelManager manager(world.context());
    EXPECT_TRUE(manager.disconnect());
    EXPECT_EQ(world.calls(), (std::vector<Call>{{"sc", "query", "WireGuardTunnel$tolmar"}}));
}

TEST(TunnelManager, disconnect_forgets_the_record_even_when_the_take_down_fails) {
    FakeWorld world;
    world.services("", false);
    world.install_wireguard();
    TunnelManager manager(world.context());
    ASSERT_TRUE(manager.connect("config", connection("se-1")));

    // A tunnel service now exists and its elevated removal fails.
    world.services("", true);
    world.rules("powershell", json::array({{{"exit", 1}}}));
    auto result = manager.disconnect();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().detail(), "elevated command failed: elevation cancelled or the command failed");
    // Both the status and the connection record are cleared despite the error.
    EXPECT_EQ(manager.status(), TunnelStatus{});
    EXPECT_EQ(manager.current(), std::nullopt);
}

// Connect and disconnect each go through the helper as "up" and "down", with no elevated run.
TEST(TunnelManager, connect_and_disconnect_through_the_helper_service) {
    FakeWorld world;
    world.services("RUNNING", false);
    world.install_helper();
    fs::create_directories(world.data_folder());
    FakeHelper helper(world.data_folder(), FakeHelper::ok);
    TunnelManager manager(world.context());

    ASSERT_TRUE(manager.connect("config", connection("se-1")));
    EXPECT_TRUE(manager.status().connected);
    ASSERT_TRUE(manager.disconnect());
    EXPECT_FALSE(manager.status().connected);
    EXPECT_EQ(helper.actions(), (std::vector<std::string>{"up", "down"}));
    EXPECT_TRUE(world.calls_of("powershell").empty());
}

TEST(TunnelManager, the_record_is_readable_while_a_connect_runs) {
    FakeWorld world;
    world.services("", false);
    world.install_wireguard();
    // The elevated run stays blocked until the test writes "release".
    world.rules("powershell", json::array({{{"wait_for_file", "release"}}}));
    TunnelManager manager(world.context());
    std::thread connecting([&] { EXPECT_TRUE(manager.connect("config", connection("se-1"))); });
    // The lock is not held across the child process: status answers while the elevated run is under way.
    EXPECT_TRUE(test::wait_for([&] { return !world.calls_of("powershell").empty(); }));
    EXPECT_FALSE(manager.status().connected);
    EXPECT_EQ(manager.current(), std::nullopt);
    testing::write_file(world.tools_dir() / "release", "");
    connecting.join();
    EXPECT_TRUE(manager.status().connected);
}

} // namespace
} // namespace tolmar
