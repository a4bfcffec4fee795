// The worker's Linux-only cases: the data folder's owner and modes, planted links, FIFOs and hard links, errno
// texts, other users' folders (as root).
#include <functional>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "helper/command_worker.h"
#include "helper/tests/worker_fixture.h"
#include "platform/tests/support/environment.h"

namespace tolmar {
namespace {

using test::read_file;
using test::wait_for;
using test::WorkerFixture;
using test::write_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST_F(WorkerFixture, linux_a_program_without_execute_rights_fails_as_spawn_with_the_errno_text) {
    place_wireguard(helper_dir);
    fs::permissions(wireguard, fs::perms::owner_read | fs::perms::owner_write);
    // Without any execute bit not even root may run it.
    config();
    EXPECT_EQ(carry("up", 4).to_json(),
              R"j({"nonce":4,"ok":false,"error":"spawn wireguard.exe: Permission denied (os error 13)"})j");
}

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// The worker keeps the data folder as its own: every user may add folders, the sticky bit keeps each one its
// owner's; the user's folder is that user's alone, and the answer in it the helper's, which its user may read;
// the copy wireguard reads lies in a folder nobody else may open.
TEST_F(WorkerFixture, linux_the_data_folder_and_its_files_are_the_helpers_own) {
    place_wireguard(helper_dir);
    fs::create_directories(data_dir);
    ::chmod(data_dir.c_str(), 0777);
    start_worker();
    ASSERT_TRUE(wait_for([&] { return mode_of(data_dir) == 01777u; }));
    struct stat info {};
    ASSERT_EQ(::stat(data_dir.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, ::geteuid());

    answer(0);
    config();
    command(R"({"action":"up","nonce":5})");
    ASSERT_TRUE(wait_for([&] { return result() == R"({"nonce":5,"ok":true})"; }));
    EXPECT_EQ(mode_of(user_dir()), 0700u);
    EXPECT_EQ(mode_of(user_dir() / "command.json"), 0600u);
    EXPECT_EQ(mode_of(user_dir() / "tolmar.conf"), 0600u);
    EXPECT_EQ(mode_of(user_dir() / "result.json"), 0644u);
    EXPECT_EQ(mode_of(data_dir / private_folder_name), 0700u);
    EXPECT_EQ(mode_of(config_copy()), 0600u);
    EXPECT_EQ(mode_of(owner_record()), 0600u);
}

TEST_F(WorkerFixture, linux_planted_entries_are_replaced_and_never_followed) {
    place_wireguard(helper_dir);
    answer(0);
    start_worker();
    let_turns_pass(1);

    // A link at result.json is replaced, never written through.
    const fs::path victim = temp.path() / "victim";
    write_file(victim, "keep");
    make_user_dir();
    fs::create_symlink(victim, user_dir() / "result.json");
    config();
    command(R"({"action":"up","nonce":5})");
    ASSERT_TRUE(wait_for([&] { return !fs::is_symlink(user_dir() / "result.json") && result().has_value(); }));
    EXPECT_EQ(read_file(victim), "keep");

    // A FIFO at command.json never blocks a turn, and goes.
    fs::remove(user_dir() / "command.json");
    ASSERT_EQ(::mkfifo((user_dir() / "command.json").c_str(), 0600), 0);
    ASSERT_TRUE(wait_for([&] { return !fs::exists(fs::symlink_status(user_dir() / "command.json")); }));
    config();
    command(R"({"action":"up","nonce":6})");
    ASSERT_TRUE(wait_for([&] { return result() == R"({"nonce":6,"ok":true})"; }));
    stop_worker();

    // A link in place of the data folder is moved aside: nothing is read or written through it.
    const fs::path elsewhere = temp.path() / "elsewhere";
    const fs::path elsewhere_user = elsewhere / current_user_id();
    fs::create_directories(elsewhere_user);
    write_file(elsewhere_user / "command.json", R"({"action":"up","nonce":9})");
    write_file(elsewhere_user / "tolmar.conf", "[Interface]\n");
    fs::remove_all(data_dir);
    fs::create_directory_symlink(elsewhere, data_dir);
    const auto before = run_count();
    start_worker();
    ASSERT_TRUE(wait_for([&] { return !fs::is_symlink(data_dir); }));
    let_turns_pass(3);
    EXPECT_EQ(run_count(), before);
    EXPECT_FALSE(fs::exists(elsewhere_user / "result.json"));
    EXPECT_EQ(read_file(elsewhere_user / "command.json"), R"({"action":"up","nonce":9})");
}

// As root, with user folders of two other users (their owners set here): each user's request with the same
// nonce is carried out once for each, since every user has a last nonce of its own; a file of another owner
// in a user's folder counts for nobody and goes.
TEST_F(WorkerFixture, linux_each_user_has_a_last_nonce_of_its_own_and_only_its_own_files_count) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give files to other users";
    }
    place_wireguard(helper_dir);
    answer(0);
    start_worker();
    ASSERT_TRUE(wait_for([&] { return fs::is_directory(data_dir); }));
    const uid_t users[] = {4000000001u, 4000000002u};
    const auto give = [](const fs::path& path, uid_t uid) { ASSERT_EQ(::chown(path.c_str(), uid, uid), 0) << path; };
    const auto dir_of = [&](uid_t uid) { return data_dir / std::to_string(uid); };
    // A request is put in place whole, already its writer's, as the worker may read it at any moment.
    const auto place_request = [&](uid_t folder, uid_t writer, const std::string& text) {
        const fs::path staged = dir_of(folder) / ".staged";
        write_file(staged, text);
        give(staged, writer);
        fs::rename(staged, dir_of(folder) / "command.json");
    };
    for (uid_t uid : users) {
        fs::create_directory(dir_of(uid));
        ::chmod(dir_of(uid).c_str(), 0700);
        give(dir_of(uid), uid);
        place_request(uid, uid, R"({"action":"down","nonce":5})");
    }
    for (uid_t uid : users) {
        EXPECT_TRUE(wait_for([&] { return read_file(dir_of(uid) / "result.json") == R"({"nonce":5,"ok":true})"; }))
            << uid;
    }
    let_turns_pass(3);
    EXPECT_EQ(run_count(), 2u);

    // The second user's request, written as the first user.
    place_request(users[1], users[0], R"({"action":"down","nonce":6})");
    ASSERT_TRUE(wait_for([&] { return !fs::exists(dir_of(users[1]) / "command.json"); }));
    let_turns_pass(3);
    EXPECT_EQ(run_count(), 2u);
    EXPECT_EQ(read_file(dir_of(users[1]) / "result.json"), R"({"nonce":5,"ok":true})");
}

// wireguard reads the configuration with the helper's rights, by its path: only a plain regular file of a
// bounded size, in the folder the worker keeps, is handed on; anything else fails the request at once.
TEST_F(WorkerFixture, linux_tolmar_conf_is_handed_on_only_when_it_is_a_plain_file_within_the_bound) {
    place_wireguard(helper_dir);
    answer(0);
    const fs::path secret = temp.path() / "root-only.conf";
    write_file(secret, "[Interface]\nPrivateKey = secret\n");
    const fs::path conf = user_dir() / "tolmar.conf";
    struct Case {
        const char* name;
        std::function<void()> plant;
        std::string_view error;
    };
    const Case cases[] = {
        {"a link", [&] { fs::create_symlink(secret, conf); },
         "unusable tolmar.conf: Too many levels of symbolic links (os error 40)"},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(conf.c_str(), 0622), 0); },
         "unusable tolmar.conf: Invalid argument (os error 22)"},
        {"a second name of another file", [&] { fs::create_hard_link(secret, conf); },
         "unusable tolmar.conf: Too many links (os error 31)"},
        {"a huge sparse file",
         [&] {
             write_file(conf, "");
             ASSERT_EQ(::truncate(conf.c_str(), off_t(1) << 30), 0);
         },
         "unusable tolmar.conf: File too large (os error 27)"},
        {"one byte past the bound", [&] { write_file(conf, std::string(max_config_bytes + 1, '#')); },
         "unusable tolmar.conf: File too large (os error 27)"},
    };
    for (const auto& c : cases) {
        make_user_dir();
        fs::remove(conf);
        c.plant();
        fs::remove(beside(".log"));
        EXPECT_EQ(carry("up", 3).to_json(),
                  R"({"nonce":3,"ok":false,"error":")" + std::string(c.error) + R"("})")
            << c.name;
        EXPECT_EQ(runs(), "") << c.name;
    }
    EXPECT_EQ(read_file(secret), "[Interface]\nPrivateKey = secret\n");

    // At the bound it is handed on.
    fs::remove(conf);
    write_file(conf, std::string(max_config_bytes, '#'));
    EXPECT_EQ(carry("up", 3).to_json(), R"({"nonce":3,"ok":true})");

    // A data folder that is no longer the one the worker keeps: nothing is handed on by its path.
    fs::rename(data_dir, temp.path() / "moved");
    fs::create_directories(data_dir);
    write_file(temp.path() / "moved" / current_user_id() / "tolmar.conf", "[Interface]\n");
    fs::remove(beside(".log"));
    EXPECT_EQ(carry("up", 3).to_json(),
              R"({"nonce":3,"ok":false,"error":"unusable tolmar.conf: the data folder was replaced"})");
    EXPECT_EQ(runs(), "");
}

TEST(HelperDataDirLinux, programdata_that_is_not_utf8_falls_back_to_the_temporary_folder) {
    test::ScopedVariable programdata("PROGRAMDATA", "/srv/\xFF");
    EXPECT_EQ(helper_data_dir().parent_path(), fs::temp_directory_path());
}

} // namespace
} // namespace tolmar
