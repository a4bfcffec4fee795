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

// An answer that anyone but the helper service could have written is no answer, however right its nonce.
TEST(HelperRequest, an_answer_the_helper_service_did_not_write_is_no_answer) {
    enum class Runs { always, as_root, as_other_user };
    struct Case {
        const char* name;
        fs::perms mode;
        int owner;
        bool own_answers_count;
        Runs runs;
    };
    // As root, the desktop user's own files are the service account's, and only root can give a file away.
    const Case cases[] = {
        {"writable by others", fs::perms(0666), -1, true, Runs::always},
        {"another user's", fs::perms(0644), 65534, true, Runs::as_root},
        {"the desktop user's own", fs::perms(0644), -1, false, Runs::as_other_user},
    };
    const Runs here = ::geteuid() == 0 ? Runs::as_root : Runs::as_other_user;
    for (const auto& c : cases) {
        if (c.runs != Runs::always && c.runs != here) {
            continue;
        }
        FakeWorld world;
        world.context().accept_own_answers = c.own_answers_count;
        fs::create_directories(world.data_folder());
        FakeHelper helper(world.data_folder(), FakeHelper::ok, c.mode, [owner = c.owner](const fs::path& file) {
            if (owner >= 0) {
                (void)::chown(file.c_str(), static_cast<uid_t>(owner), static_cast<gid_t>(owner));
            }
        });
        auto result = helper_request("down", world.context());
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().detail(), "helper did not respond") << c.name;
        EXPECT_EQ(helper.actions(), (std::vector<std::string>{"down"})) << c.name;
    }
}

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
