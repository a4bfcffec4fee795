// The worker's Linux-only cases: the data folder's owner and modes, planted links, FIFOs and hard links, errno
// texts.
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
    EXPECT_EQ(carry_out(HelperCommand{"up", 4}, me(), settings, folder()).to_json(),
              R"j({"nonce":4,"ok":false,"error":"spawn wireguard.exe: Permission denied (os error 13)"})j");
}

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// The worker keeps the data folder as its own: every user may add files, the sticky bit keeps each one its
// owner's, and every user may read the answer; the copy wireguard reads lies in a folder nobody else may open.
TEST_F(WorkerFixture, linux_the_data_folder_and_its_files_are_the_helpers_own) {
    place_wireguard(helper_dir);
    fs::create_directories(data_dir);
    ::chmod(data_dir.c_str(), 0777);
    start_worker();
    let_turns_pass(1);
    struct stat info {};
    ASSERT_EQ(::stat(data_dir.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, ::geteuid());
    EXPECT_EQ(mode_of(data_dir), 01777u);
    EXPECT_FALSE(fs::exists(data_dir / "command.json"));
    EXPECT_FALSE(fs::exists(data_dir / "tolmar.conf"));
    EXPECT_EQ(mode_of(data_dir / "result.json"), 0644u);

    answer(0);
    config();
    command(R"({"action":"up","nonce":5})");
    ASSERT_TRUE(wait_for([&] { return result() == R"({"nonce":5,"ok":true})"; }));
    EXPECT_EQ(mode_of(data_dir / "result.json"), 0644u);
    EXPECT_EQ(mode_of(data_dir / private_folder_name), 0700u);
    EXPECT_EQ(mode_of(config_copy()), 0600u);
}

TEST_F(WorkerFixture, linux_planted_entries_are_replaced_and_never_followed) {
    place_wireguard(helper_dir);
    answer(0);
    start_worker();
    let_turns_pass(1);

    // A link at result.json is replaced, never written through.
    const fs::path victim = temp.path() / "victim";
    write_file(victim, "keep");
    fs::remove(data_dir / "result.json");
    fs::create_symlink(victim, data_dir / "result.json");
    config();
    command(R"({"action":"up","nonce":5})");
    ASSERT_TRUE(wait_for([&] { return !fs::is_symlink(data_dir / "result.json") && result().has_value(); }));
    EXPECT_EQ(read_file(victim), "keep");

    // A FIFO at command.json never blocks a turn, and goes.
    ASSERT_EQ(::mkfifo((data_dir / "command.json").c_str(), 0666), 0);
    ASSERT_TRUE(wait_for([&] { return !fs::exists(fs::symlink_status(data_dir / "command.json")); }));
    config();
    command(R"({"action":"up","nonce":6})");
    ASSERT_TRUE(wait_for([&] { return result() == R"({"nonce":6,"ok":true})"; }));
    stop_worker();

    // A link in place of the data folder is moved aside: nothing is read or written through it.
    const fs::path elsewhere = temp.path() / "elsewhere";
    fs::create_directories(elsewhere);
    write_file(elsewhere / "command.json", R"({"action":"up","nonce":9})");
    fs::remove_all(data_dir);
    fs::create_directory_symlink(elsewhere, data_dir);
    const auto before = run_count();
    start_worker();
    let_turns_pass(3);
    EXPECT_EQ(run_count(), before);
    EXPECT_FALSE(fs::exists(elsewhere / "result.json"));
    EXPECT_FALSE(fs::is_symlink(data_dir));
    EXPECT_EQ(read_file(elsewhere / "command.json"), R"({"action":"up","nonce":9})");
}

// wireguard reads the configuration with the helper's rights, by its path: only a plain regular file of a
// bounded size, in the folder the worker keeps, is handed on; anything else fails the request at once.
TEST_F(WorkerFixture, linux_tolmar_conf_is_handed_on_only_when_it_is_a_plain_file_within_the_bound) {
    place_wireguard(helper_dir);
    answer(0);
    const fs::path secret = temp.path() / "root-only.conf";
    write_file(secret, "[Interface]\nPrivateKey = secret\n");
    const fs::path conf = data_dir / "tolmar.conf";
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
        (void)folder();
        fs::remove(conf);
        c.plant();
        fs::remove(beside(".log"));
        EXPECT_EQ(carry_out(HelperCommand{"up", 3}, me(), settings, folder()).to_json(),
                  R"({"nonce":3,"ok":false,"error":")" + std::string(c.error) + R"("})")
            << c.name;
        EXPECT_EQ(runs(), "") << c.name;
    }
    EXPECT_EQ(read_file(secret), "[Interface]\nPrivateKey = secret\n");

    // At the bound it is handed on.
    fs::remove(conf);
    write_file(conf, std::string(max_config_bytes, '#'));
    EXPECT_EQ(carry_out(HelperCommand{"up", 3}, me(), settings, folder()).to_json(), R"({"nonce":3,"ok":true})");

    // A data folder that is no longer the one the worker keeps: nothing is handed on by its path.
    fs::rename(data_dir, temp.path() / "moved");
    fs::create_directories(data_dir);
    write_file(temp.path() / "moved" / "tolmar.conf", "[Interface]\n");
    fs::remove(beside(".log"));
    EXPECT_EQ(carry_out(HelperCommand{"up", 3}, me(), settings, folder()).to_json(),
              R"({"nonce":3,"ok":false,"error":"unusable tolmar.conf: the data folder was replaced"})");
    EXPECT_EQ(runs(), "");
}

TEST(HelperDataDirLinux, programdata_that_is_not_utf8_falls_back_to_the_temporary_folder) {
    test::ScopedVariable programdata("PROGRAMDATA", "/srv/\xFF");
    EXPECT_EQ(helper_data_dir().parent_path(), fs::temp_directory_path());
}

} // namespace
} // namespace tolmar
