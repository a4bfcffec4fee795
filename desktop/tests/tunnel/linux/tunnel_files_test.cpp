// The tunnel layer's files on Linux: modes and owners, and links at the paths it writes (the Windows layer's
// access lists and reparse points are tested with the platform layer).
#include "tunnel/tunnel_control.h"

#include <cerrno>
#include <chrono>
#include <future>
#include <string>

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

// Runs `body` on a thread of its own whose file-system user is `uid` (Linux keeps it per thread; changed away
// from root it also drops root's rights over files), so that there this root process is an ordinary user to
// the files it touches. The programs it starts run as root again.
template <typename Body> auto with_file_system_user(uid_t uid, Body body) {
    return std::async(std::launch::async, [uid, body] {
        (void)::syscall(SYS_setfsuid, uid);
        EXPECT_EQ(::syscall(SYS_setfsuid, -1), long(uid));
        return body();
    });
}

// How many times the file behind `watch` was opened for writing and closed since the last call, waiting up to
// `limit` for at least `at_least` of them.
int writes_seen(int watch, int at_least, std::chrono::milliseconds limit) {
    int seen = 0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        alignas(inotify_event) char buffer[4096];
        for (ssize_t got; (got = ::read(watch, buffer, sizeof buffer)) > 0;) {
            for (char* at = buffer; at < buffer + got;
                 at += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(at)->len) {
                seen += (reinterpret_cast<inotify_event*>(at)->mask & IN_CLOSE_WRITE) != 0;
            }
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (seen >= at_least || left.count() <= 0) {
            return seen;
        }
        pollfd ready{watch, POLLIN, 0};
        (void)::poll(&ready, 1, static_cast<int>(left.count()));
    }
}

// Another user's tolmar.conf, which this user may not remove, is tried again each poll interval for the
// timing's wait: while it stays, the bring-up fails with the write's own text once the wait is over and tries
// nothing else; once it is gone the configuration goes in and the bring-up goes on.
TEST(TunnelUp, waits_a_bounded_time_for_another_users_configuration_to_go) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to leave a file of another user's";
    }
    constexpr uid_t desktop_user = 65533;
    constexpr uid_t other_user = 65534;
    FakeWorld world;
    world.services("", false);
    world.install_wireguard();
    fs::permissions(world.root(), fs::perms(0755)); // a way to the data folder for that user
    fs::create_directories(world.data_folder());
    fs::permissions(world.data_folder(), fs::perms(01777));
    const auto conf = world.data_folder() / "tolmar.conf";
    testing::write_file(conf, "theirs");
    ASSERT_EQ(::chown(conf.c_str(), other_user, other_user), 0);
    ASSERT_EQ(::chmod(conf.c_str(), 0600), 0);
    world.context().timing.result_poll_interval = std::chrono::milliseconds(20);
    const TunnelContext& context = world.context();

    world.context().timing.config_wait = std::chrono::milliseconds(300);
    const auto started = std::chrono::steady_clock::now();
    auto stays = with_file_system_user(desktop_user, [&] { return tunnel_up("mine", context); }).get();
    EXPECT_GE(std::chrono::steady_clock::now() - started, context.timing.config_wait);
    ASSERT_FALSE(stays);
    EXPECT_EQ(stays.error().to_message(), "tunnel error: write config: owned by another user, cannot be replaced "
                                          "(os error " +
                                              std::to_string(EPERM) + ")");
    EXPECT_EQ(testing::read_file(conf), "theirs");
    EXPECT_TRUE(world.calls().empty());

    // Writable by everyone, the file shows each try (an open for writing that finds it another user's).
    ASSERT_EQ(::chmod(conf.c_str(), 0666), 0);
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, conf.c_str(), IN_CLOSE_WRITE), 0);
    world.context().timing.config_wait = std::chrono::seconds(60);
    auto goes = with_file_system_user(desktop_user, [&] { return tunnel_up("mine", context); });
    const int tries = writes_seen(watch, 2, std::chrono::seconds(30));
    ::close(watch);
    fs::remove(conf);
    EXPECT_GE(tries, 2);
    ASSERT_TRUE(goes.get());
    EXPECT_EQ(testing::read_file(conf), "mine");
    EXPECT_EQ(world.calls_of("powershell").size(), 1u) << "the bring-up went on to its install";
}

} // namespace
} // namespace tolmar
