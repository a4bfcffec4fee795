// The worker's Linux-only cases: the shared folder's mode, planted links and FIFOs, errno texts.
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

TEST_F(WorkerFixture, linux_spawn_failures_read_as_errno_texts) {
    place_wireguard(helper_dir);
    fs::permissions(wireguard, fs::perms::owner_read | fs::perms::owner_write);
    // Without any execute bit not even root may run it.
    EXPECT_EQ(carry_out(HelperCommand{"up", 4}, settings).to_json(),
              R"j({"nonce":4,"ok":false,"error":"spawn wireguard.exe: Permission denied (os error 13)"})j");

    place_wireguard(helper_dir);
    answer(0, "", 5000);
    settings.wireguard_timeout = 200ms;
    EXPECT_EQ(carry_out(HelperCommand{"up", 4}, settings).to_json(),
              R"j({"nonce":4,"ok":false,"error":"spawn wireguard.exe: Connection timed out (os error 110)"})j");
}

TEST_F(WorkerFixture, linux_data_folder_is_shared_and_planted_links_are_not_followed) {
    place_wireguard(helper_dir);
    answer(0);
    start_worker();
    ASSERT_TRUE(wait_for([&] { return fs::is_directory(data_dir); }));
    struct stat info {};
    ASSERT_EQ(::stat(data_dir.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 01777);

    // A link at result.json is replaced, never written through.
    const fs::path victim = temp.path() / "victim";
    write_file(victim, "keep");
    fs::create_symlink(victim, data_dir / "result.json");
    command(R"({"action":"up","nonce":5})");
    ASSERT_TRUE(wait_for([&] { return !fs::is_symlink(data_dir / "result.json") && result().has_value(); }));
    EXPECT_EQ(read_file(victim), "keep");

    // A FIFO at command.json never blocks a turn.
    fs::remove(data_dir / "command.json");
    ASSERT_EQ(::mkfifo((data_dir / "command.json").c_str(), 0666), 0);
    let_turns_pass(3);
    fs::remove(data_dir / "command.json");
    command(R"({"action":"up","nonce":6})");
    ASSERT_TRUE(wait_for([&] { return result() == R"({"nonce":6,"ok":true})"; }));
    stop_worker();

    // A link in place of the data folder: nothing is read or written through it.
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
}

TEST(HelperDataDirLinux, programdata_that_is_not_utf8_falls_back_to_the_temporary_folder) {
    test::ScopedVariable programdata("PROGRAMDATA", "/srv/\xFF");
    EXPECT_EQ(helper_data_dir().parent_path(), fs::temp_directory_path());
}

} // namespace
} // namespace tolmar
