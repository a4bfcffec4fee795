// The tunnel layer's files on Linux: modes and owners, and links at the paths it writes (the Windows layer's
// access lists and reparse points are tested with the platform layer).
#include "tunnel/tunnel_control.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tunnel/tunnel_test_support.h"

namespace tolmar {
namespace {

namespace fs = std::filesystem;
using testing::FakeHelper;
using testing::FakeWorld;

TEST(HelperRequest, writes_no_link) {
    FakeWorld world;
    fs::create_directories(world.data_folder());
    testing::write_file(world.root() / "elsewhere", "kept");
    fs::create_symlink(world.root() / "elsewhere", world.data_folder() / "command.json");
    FakeHelper helper(world.data_folder(), FakeHelper::ok);
    EXPECT_TRUE(helper_request("up", world.context()));
    EXPECT_EQ(testing::read_file(world.root() / "elsewhere"), "kept");
    EXPECT_FALSE(fs::is_symlink(world.data_folder() / "command.json"));
}

TEST(TunnelUp, writes_the_configuration_privately_and_never_through_a_link) {
    FakeWorld world;
    world.services("", false);
    world.install_wireguard();
    fs::create_directories(world.data_folder());
    testing::write_file(world.root() / "elsewhere", "kept");
    fs::create_symlink(world.root() / "elsewhere", world.data_folder() / "tolmar.conf");

    ASSERT_TRUE(tunnel_up("[Interface]\nPrivateKey = K=\n", world.context()));
    const auto conf = world.data_folder() / "tolmar.conf";
    EXPECT_FALSE(fs::is_symlink(conf));
    EXPECT_EQ(testing::read_file(conf), "[Interface]\nPrivateKey = K=\n");
    EXPECT_EQ(testing::read_file(world.root() / "elsewhere"), "kept");
    struct stat info {};
    ASSERT_EQ(::stat(conf.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_uid, ::geteuid());
}

} // namespace
} // namespace tolmar
