#include <array>
#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <string_view>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "helper/command_worker.h"
#include "platform/linux/service_manager/tests/test_support.h"

namespace tolmar {
namespace {

using test::read_file;
using test::wait_for;
using test::write_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 0xf];
    }
    return out;
}

// A helper folder with a fake wireguard in it (or not), a data folder, and the worker settings for them.
class WorkerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        helper_dir = temp.path() / "helper";
        data_dir = temp.path() / "data" / "TolmarVPN";
        fs::create_directories(helper_dir);
        settings.program_path = [this] { return std::optional<fs::path>(helper_dir / "tolmar-helper"); };
        settings.data_dir = [this] { return data_dir; };
        settings.turn_pause = 5ms;
        settings.sleep = [this](std::chrono::milliseconds pause) {
            std::this_thread::sleep_for(pause);
            ++turns;
        };
    }

    void TearDown() override { stop_worker(); }

    fs::path place_wireguard(const fs::path& folder) {
        const fs::path path = folder / "wireguard";
        test::copy_program(FAKE_WIREGUARD, path);
        wireguard = path;
        return path;
    }

    void answer(int exit_code, std::string_view error_bytes = {}, int delay_ms = 0) {
        write_file(wireguard.string() + ".answer", "exit=" + std::to_string(exit_code) +
                                                       "\nstderr_hex=" + hex(error_bytes) +
                                                       "\ndelay_ms=" + std::to_string(delay_ms) + "\n");
    }

    std::string runs() const { return read_file(wireguard.string() + ".log").value_or(""); }
    std::size_t run_count() const {
        const std::string log = runs();
        return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
    }

    void start_worker() {
        stop = std::make_shared<std::atomic<bool>>(false);
        worker = std::async(std::launch::async, [this] { command_worker(stop, settings); });
    }

    // Waits until the worker has finished `count` more turns.
    void let_turns_pass(int count) {
        const int target = turns.load() + count;
        ASSERT_TRUE(wait_for([&] { return turns.load() >= target; }));
    }

    void stop_worker() {
        if (worker.valid()) {
            stop->store(true);
            worker.wait();
        }
    }

    // The data folder as the worker prepares it, opened once per test for the calls of carry_out.
    const ServiceFolder& folder() {
        if (!folder_) {
            folder_ = prepare_data_folder(data_dir);
        }
        EXPECT_TRUE(folder_.has_value());
        return *folder_;
    }

    // The answer in result.json; none while there is none (the worker starts with an empty file).
    std::optional<std::string> result() const {
        auto text = read_file(data_dir / "result.json");
        return text && !text->empty() ? text : std::nullopt;
    }
    void command(const std::string& text) { write_file(data_dir / "command.json", text); }

    test::TempDir temp;
    fs::path helper_dir;
    fs::path data_dir;
    fs::path wireguard;
    WorkerSettings settings;
    std::atomic<int> turns{0};
    StopFlag stop;
    std::future<void> worker;
    std::optional<ServiceFolder> folder_;
};

struct OutcomeCase {
    std::string_view name;
    std::string_view action;
    int exit_code;
    std::string_view error_bytes;
    std::string_view expected_json;
    std::string_view expected_args; // "" when nothing may be started
};

TEST_F(WorkerFixture, answers_each_outcome_of_a_run) {
    place_wireguard(helper_dir);
    const std::string conf = (data_dir / "tolmar.conf").string();
    const std::string up_args = "/installtunnelservice\t" + conf + "\n";
    const std::array<OutcomeCase, 7> cases{{
        {"up succeeds", "up", 0, "", R"({"nonce":5,"ok":true})", up_args},
        {"success discards standard error", "up", 0, "warning\n", R"({"nonce":5,"ok":true})", up_args},
        {"down succeeds", "down", 0, "", R"({"nonce":5,"ok":true})", "/uninstalltunnelservice\ttolmar\n"},
        {"failure without output", "up", 1, "", R"({"nonce":5,"ok":false,"error":""})", up_args},
        {"invalid UTF-8 and a trailing line break", "down", 3, "bad \xFF\xFE\n",
         "{\"nonce\":5,\"ok\":false,\"error\":\"bad \xEF\xBF\xBD\xEF\xBF\xBD\"}", "/uninstalltunnelservice\ttolmar\n"},
        {"Unicode white space trimmed, inner lines kept", "up", 1, "\xE3\x80\x80 line one\r\nline two\xC2\xA0\r\n",
         R"({"nonce":5,"ok":false,"error":"line one\r\nline two"})", up_args},
        {"action compared case-sensitively", "Up", 0, "", R"({"nonce":5,"ok":false,"error":"unknown action: Up"})", ""},
    }};
    for (const auto& c : cases) {
        fs::remove(wireguard.string() + ".log");
        answer(c.exit_code, c.error_bytes);
        const auto got = carry_out(HelperCommand{std::string(c.action), 5}, settings, folder());
        EXPECT_EQ(got.to_json(), c.expected_json) << c.name;
        EXPECT_EQ(runs(), c.expected_args) << c.name;
    }
}

TEST_F(WorkerFixture, looks_for_wireguard_beside_the_program_then_in_resources) {
    const auto not_found = R"({"nonce":9,"ok":false,"error":"wireguard.exe not found next to helper"})";
    // Nothing there: every request fails the search, one with an unknown action too.
    EXPECT_EQ(carry_out(HelperCommand{"up", 9}, settings, folder()).to_json(), not_found);
    EXPECT_EQ(carry_out(HelperCommand{"Up", 9}, settings, folder()).to_json(), not_found);

    // Elsewhere on the machine does not count.
    place_wireguard(temp.path() / "Program Files" / "WireGuard");
    EXPECT_EQ(carry_out(HelperCommand{"up", 9}, settings, folder()).to_json(), not_found);

    place_wireguard(helper_dir / "resources");
    answer(0);
    EXPECT_EQ(carry_out(HelperCommand{"down", 9}, settings, folder()).to_json(), R"({"nonce":9,"ok":true})");
    EXPECT_EQ(find_wireguard_exe(settings), helper_dir / "resources" / "wireguard");

    place_wireguard(helper_dir);
    EXPECT_EQ(find_wireguard_exe(settings), helper_dir / "wireguard");

    settings.program_path = [] { return std::optional<fs::path>(); };
    EXPECT_EQ(carry_out(HelperCommand{"up", 9}, settings, folder()).to_json(), not_found);
    settings.program_path = [] { return std::optional<fs::path>("tolmar-helper"); };
    EXPECT_EQ(carry_out(HelperCommand{"up", 9}, settings, folder()).to_json(), not_found);
}

TEST_F(WorkerFixture, a_run_that_cannot_start_fails_as_spawn_and_one_that_hangs_is_stopped) {
    place_wireguard(helper_dir);
    fs::permissions(wireguard, fs::perms::owner_read | fs::perms::owner_write);
    // Without any execute bit not even root may run it.
    EXPECT_EQ(carry_out(HelperCommand{"up", 4}, settings, folder()).to_json(),
              R"j({"nonce":4,"ok":false,"error":"spawn wireguard.exe: Permission denied (os error 13)"})j");

    place_wireguard(helper_dir);
    answer(0, "", 5000);
    settings.wireguard_timeout = 200ms;
    EXPECT_EQ(carry_out(HelperCommand{"up", 4}, settings, folder()).to_json(),
              R"j({"nonce":4,"ok":false,"error":"wireguard.exe did not finish within 200 ms and was stopped"})j");
    settings.wireguard_timeout = 1s;
    EXPECT_EQ(carry_out(HelperCommand{"down", 4}, settings, folder()).to_json(),
              R"j({"nonce":4,"ok":false,"error":"wireguard.exe did not finish within 1 s and was stopped"})j");
}

TEST_F(WorkerFixture, carries_out_each_nonce_once_and_never_touches_the_request) {
    place_wireguard(helper_dir);
    answer(0);
    start_worker();
    ASSERT_TRUE(wait_for([&] { return fs::is_directory(data_dir); }));
    const std::string request = R"({"action":"up","nonce":5})";
    command(request);
    ASSERT_TRUE(wait_for([&] { return result() == R"({"nonce":5,"ok":true})"; }));

    // The same nonce again, rewritten or not, and a deleted answer: nothing happens.
    let_turns_pass(3);
    command(request);
    fs::remove(data_dir / "result.json");
    let_turns_pass(3);
    EXPECT_EQ(run_count(), 1u);
    EXPECT_FALSE(result().has_value());

    // Nonce 0 is read but never carried out or answered.
    command(R"({"action":"up","nonce":0})");
    let_turns_pass(3);
    EXPECT_EQ(run_count(), 1u);
    EXPECT_FALSE(result().has_value());

    // A failed request is answered once and not tried again.
    answer(1);
    command(R"({"action":"down","nonce":6})");
    ASSERT_TRUE(wait_for([&] { return result() == R"({"nonce":6,"ok":false,"error":""})"; }));
    let_turns_pass(3);
    EXPECT_EQ(run_count(), 2u);
    EXPECT_EQ(read_file(data_dir / "command.json"), R"({"action":"down","nonce":6})");

    // Without command.json the worker does nothing until a request is written again.
    fs::remove(data_dir / "command.json");
    let_turns_pass(3);
    answer(0);
    command(R"(["up",7])");
    ASSERT_TRUE(wait_for([&] { return result() == R"({"nonce":7,"ok":true})"; }));
    EXPECT_EQ(run_count(), 3u);
}

TEST_F(WorkerFixture, texts_that_are_no_request_get_no_answer) {
    place_wireguard(helper_dir);
    answer(0);
    start_worker();
    ASSERT_TRUE(wait_for([&] { return fs::is_directory(data_dir); }));
    for (const std::string text : {R"({"action":"up","nonce":"5"})", R"({"action":"up"})", "", "\xEF\xBB\xBF[\"up\",5]",
                                   "[\"up\",5]\xFF", R"(["up",5,6])"}) {
        command(text);
        let_turns_pass(2);
        EXPECT_FALSE(result().has_value()) << text;
    }
    EXPECT_EQ(run_count(), 0u);
    command(R"(["up",5])");
    ASSERT_TRUE(wait_for([&] { return result() == R"({"nonce":5,"ok":true})"; }));
}

TEST_F(WorkerFixture, a_restarted_worker_carries_out_the_standing_request_again) {
    place_wireguard(helper_dir);
    answer(0);
    fs::create_directories(data_dir);
    command(R"({"action":"up","nonce":5})");
    start_worker();
    ASSERT_TRUE(wait_for([&] { return result().has_value(); }));
    stop_worker();
    fs::remove(data_dir / "result.json");

    start_worker();
    ASSERT_TRUE(wait_for([&] { return result() == R"({"nonce":5,"ok":true})"; }));
    EXPECT_EQ(run_count(), 2u);
}

TEST_F(WorkerFixture, stops_when_idle_and_after_the_run_under_way) {
    place_wireguard(helper_dir);
    start_worker();
    let_turns_pass(1);
    stop->store(true);
    ASSERT_EQ(worker.wait_for(5s), std::future_status::ready);

    // A stop while wireguard runs: the run ends, its answer is written, then the worker returns.
    answer(1, "late", 700);
    fs::remove(wireguard.string() + ".started");
    command(R"({"action":"up","nonce":8})");
    start_worker();
    ASSERT_TRUE(wait_for([&] { return fs::exists(wireguard.string() + ".started"); }));
    stop->store(true);
    ASSERT_EQ(worker.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(result(), R"({"nonce":8,"ok":false,"error":"late"})");
}

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// The worker keeps the data folder as its own: nobody else may add, remove or rename anything in it, every user
// may write a request and a configuration but read neither, and every user may read the answer.
TEST_F(WorkerFixture, the_data_folder_and_its_files_are_the_helpers_own) {
    place_wireguard(helper_dir);
    fs::create_directories(data_dir);
    ::chmod(data_dir.c_str(), 01777);
    start_worker();
    let_turns_pass(1);
    struct stat info {};
    ASSERT_EQ(::stat(data_dir.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, ::geteuid());
    EXPECT_EQ(mode_of(data_dir), 0755u);
    EXPECT_EQ(mode_of(data_dir / "command.json"), 0622u);
    EXPECT_EQ(mode_of(data_dir / "tolmar.conf"), 0622u);
    EXPECT_EQ(mode_of(data_dir / "result.json"), 0644u);

    answer(0);
    command(R"({"action":"up","nonce":5})");
    ASSERT_TRUE(wait_for([&] { return result() == R"({"nonce":5,"ok":true})"; }));
    EXPECT_EQ(mode_of(data_dir / "result.json"), 0644u);
}

TEST_F(WorkerFixture, planted_entries_are_replaced_and_never_followed) {
    place_wireguard(helper_dir);
    answer(0);
    start_worker();
    let_turns_pass(1);

    // A link at result.json is replaced, never written through.
    const fs::path victim = temp.path() / "victim";
    write_file(victim, "keep");
    fs::remove(data_dir / "result.json");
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
TEST_F(WorkerFixture, tolmar_conf_is_handed_on_only_when_it_is_a_plain_file_within_the_bound) {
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
        fs::remove(wireguard.string() + ".log");
        EXPECT_EQ(carry_out(HelperCommand{"up", 3}, settings, folder()).to_json(),
                  R"({"nonce":3,"ok":false,"error":")" + std::string(c.error) + R"("})")
            << c.name;
        EXPECT_EQ(runs(), "") << c.name;
    }
    EXPECT_EQ(read_file(secret), "[Interface]\nPrivateKey = secret\n");

    // At the bound it is handed on.
    fs::remove(conf);
    write_file(conf, std::string(max_config_bytes, '#'));
    EXPECT_EQ(carry_out(HelperCommand{"up", 3}, settings, folder()).to_json(), R"({"nonce":3,"ok":true})");

    // A data folder that is no longer the one the worker keeps: nothing is handed on by its path.
    fs::rename(data_dir, temp.path() / "moved");
    fs::create_directories(data_dir);
    write_file(conf, "[Interface]\n");
    fs::remove(wireguard.string() + ".log");
    EXPECT_EQ(carry_out(HelperCommand{"up", 3}, settings, folder()).to_json(),
              R"({"nonce":3,"ok":false,"error":"unusable tolmar.conf: the data folder was replaced"})");
    EXPECT_EQ(runs(), "");
}

TEST_F(WorkerFixture, a_command_json_past_the_bound_is_no_request) {
    place_wireguard(helper_dir);
    answer(0);
    start_worker();
    let_turns_pass(1);
    // JSON white space may follow the request, up to the bound and not beyond it.
    const std::string request = R"({"action":"up","nonce":5})";
    command(request + std::string(max_command_bytes + 1 - request.size(), ' '));
    let_turns_pass(3);
    EXPECT_FALSE(result().has_value());
    ASSERT_EQ(::truncate((data_dir / "command.json").c_str(), off_t(2) << 30), 0);
    let_turns_pass(3);
    EXPECT_FALSE(result().has_value());
    EXPECT_EQ(run_count(), 0u);

    command(request + std::string(max_command_bytes - request.size(), ' '));
    ASSERT_TRUE(wait_for([&] { return result() == R"({"nonce":5,"ok":true})"; }));
}

TEST(HelperDataDir, programdata_or_the_temporary_folder) {
    const char* saved = std::getenv("PROGRAMDATA");
    const std::optional<std::string> old = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("PROGRAMDATA", "/srv/data", 1);
    EXPECT_EQ(helper_data_dir(), fs::path("/srv/data/TolmarVPN"));
    ::setenv("PROGRAMDATA", "", 1);
    EXPECT_EQ(helper_data_dir(), fs::path("TolmarVPN"));
    ::setenv("PROGRAMDATA", "/srv/\xFF", 1);
    EXPECT_EQ(helper_data_dir().parent_path(), fs::temp_directory_path());
    ::unsetenv("PROGRAMDATA");
    EXPECT_EQ(helper_data_dir().filename(), "TolmarVPN");
    EXPECT_EQ(helper_data_dir().parent_path(), fs::temp_directory_path());
    if (old) {
        ::setenv("PROGRAMDATA", old->c_str(), 1);
    }
}

} // namespace
} // namespace tolmar
