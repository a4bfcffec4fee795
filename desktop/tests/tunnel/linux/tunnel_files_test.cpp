// The tunnel layer's files on Linux: modes and owners, and links at the paths it writes (the Windows layer's
// access lists and reparse points are tested with the platform layer).
#include "tunnel/tunnel_control.h"

#include <chrono>
#include <future>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/tests/support/wait_for.h"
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
    fs::create_directories(world.user_folder());
    fs::create_symlink(world.root() / "elsewhere", world.user_folder() / "command.json");
    FakeHelper helper(world.data_folder(), FakeHelper::ok);
    EXPECT_TRUE(helper_request("up", world.context()));
    EXPECT_EQ(testing::read_file(world.root() / "elsewhere"), "kept");
    EXPECT_FALSE(fs::is_symlink(world.user_folder() / "command.json"));
}

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Both copies of the configuration, the one in the user's folder for the helper service and the one in the
// user's local data folder for the elevated fallback, are the user's alone, in folders of the user's alone,
// and never written through a link.
TEST(TunnelUp, writes_the_configuration_privately_and_never_through_a_link) {
    FakeWorld world;
    world.services("", false);
    world.install_wireguard();
    testing::write_file(world.root() / "elsewhere", "kept");
    const fs::path fallback = world.fallback_config();
    for (const fs::path& conf : {world.user_folder() / "tolmar.conf", fallback}) {
        fs::create_directories(conf.parent_path());
        fs::permissions(conf.parent_path(), fs::perms(0755));
        fs::create_symlink(world.root() / "elsewhere", conf);
    }

    ASSERT_TRUE(tunnel_up("[Interface]\nPrivateKey = K=\n", world.context()));
    EXPECT_EQ(testing::read_file(world.root() / "elsewhere"), "kept");
    for (const fs::path& conf : {world.user_folder() / "tolmar.conf", fallback}) {
        EXPECT_FALSE(fs::is_symlink(conf)) << conf;
        EXPECT_EQ(testing::read_file(conf), "[Interface]\nPrivateKey = K=\n") << conf;
        EXPECT_EQ(mode_of(conf), 0600u) << conf;
        EXPECT_EQ(mode_of(conf.parent_path()), 0700u) << conf;
        struct stat info {};
        ASSERT_EQ(::stat(conf.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, ::geteuid()) << conf;
    }
}

// Another user's folder at this user's name in the data folder, which the helper service claims for this user
// on its next turn: writing the request is tried again each poll interval, all within the one deadline of the
// request; once the folder is this user's, the request goes. Never claimed, the helper path fails at that
// deadline and the fallback installs.
TEST(TunnelUp, another_users_folder_at_the_users_name_is_waited_for_within_the_one_deadline) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to leave a folder of another user's";
    }
    constexpr uid_t other_user = 65534;
    FakeWorld world;
    world.services("RUNNING", false);
    world.install_helper();
    world.install_wireguard();
    fs::create_directories(world.user_folder());
    ASSERT_EQ(::chown(world.user_folder().c_str(), other_user, other_user), 0);
    world.context().timing.result_deadline = std::chrono::milliseconds(1500);
    const TunnelContext& context = world.context();

    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(tunnel_up("mine", context));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, context.timing.result_deadline);
    EXPECT_LT(took, 2 * context.timing.result_deadline) << "more than the one deadline";
    EXPECT_EQ(world.calls_of("powershell").size(), 1u) << "the fallback's install";
    EXPECT_EQ(testing::read_file(world.fallback_config()), "mine");

    // Claimed while the request waits: the request goes, with the configuration written then.
    world.context().timing.result_deadline = std::chrono::seconds(20);
    FakeHelper helper(world.data_folder(), FakeHelper::ok);
    auto up = std::async(std::launch::async, [&] { return tunnel_up("mine again", context); });
    ASSERT_TRUE(test::wait_for([&] { return world.calls_of("sc").size() >= 3; }));
    ASSERT_EQ(::chown(world.user_folder().c_str(), ::geteuid(), ::getegid()), 0);
    ASSERT_TRUE(up.get());
    EXPECT_EQ(helper.actions(), (std::vector<std::string>{"up"}));
    EXPECT_EQ(testing::read_file(world.user_folder() / "tolmar.conf"), "mine again");
    EXPECT_EQ(world.calls_of("powershell").size(), 1u) << "no second fallback";
}

// A data folder that another user made (and could replace) is no dead end: the bring-up goes on to the helper
// service, which takes such a folder over, and, when that does not happen within the request's deadline, to
// the fallback.
TEST(TunnelUp, a_data_folder_of_another_users_is_no_dead_end) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to leave a folder of another user's";
    }
    constexpr uid_t other_user = 65534;
    FakeWorld world;
    world.services("RUNNING", false);
    world.install_helper();
    world.install_wireguard();
    fs::create_directories(world.data_folder());
    ASSERT_EQ(::chown(world.data_folder().c_str(), other_user, other_user), 0);
    ASSERT_EQ(::chmod(world.data_folder().c_str(), 0777), 0);
    world.context().timing.result_deadline = std::chrono::milliseconds(500);
    auto result = tunnel_up("mine", world.context());
    ASSERT_TRUE(result) << result.error().to_message();
    EXPECT_EQ(world.calls_of("powershell").size(), 1u);
    EXPECT_FALSE(fs::exists(world.user_folder())) << "nothing of the user's put into that folder";
}


} // namespace
} // namespace tolmar
