#include <array>
#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "helper/command_worker.h"
#include "helper/tests/worker_fixture.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/tests/support/environment.h"

namespace tolmar {
namespace {

using test::read_file;
using test::wait_for;
using test::WorkerFixture;
using test::write_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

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
    const std::string conf = path_display_text(config_copy());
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
        fs::remove(beside(".log"));
        answer(c.exit_code, c.error_bytes);
        config();
        const auto got = carry_out(HelperCommand{std::string(c.action), 5}, me(), settings, folder());
        EXPECT_EQ(got.to_json(), c.expected_json) << c.name;
        EXPECT_EQ(runs(), c.expected_args) << c.name;
    }
}

TEST_F(WorkerFixture, looks_for_wireguard_beside_the_program_then_in_resources) {
    const auto not_found = R"({"nonce":9,"ok":false,"error":"wireguard.exe not found next to helper"})";
    // Nothing there: every request fails the search, one with an unknown action too.
    EXPECT_EQ(carry_out(HelperCommand{"up", 9}, me(), settings, folder()).to_json(), not_found);
    EXPECT_EQ(carry_out(HelperCommand{"Up", 9}, me(), settings, folder()).to_json(), not_found);

    // Elsewhere on the machine does not count.
    place_wireguard(temp.path() / "Program Files" / "WireGuard");
    EXPECT_EQ(carry_out(HelperCommand{"up", 9}, me(), settings, folder()).to_json(), not_found);

    place_wireguard(helper_dir / "resources");
    answer(0);
    EXPECT_EQ(carry_out(HelperCommand{"down", 9}, me(), settings, folder()).to_json(), R"({"nonce":9,"ok":true})");
    EXPECT_EQ(find_wireguard_exe(settings), helper_dir / "resources" / executable_name("wireguard"));

    place_wireguard(helper_dir);
    EXPECT_EQ(find_wireguard_exe(settings), helper_dir / executable_name("wireguard"));

    settings.program_path = [] { return std::optional<fs::path>(); };
    EXPECT_EQ(carry_out(HelperCommand{"up", 9}, me(), settings, folder()).to_json(), not_found);
    settings.program_path = [] { return std::optional<fs::path>(executable_name("tolmar-helper")); };
    EXPECT_EQ(carry_out(HelperCommand{"up", 9}, me(), settings, folder()).to_json(), not_found);
}

TEST_F(WorkerFixture, a_run_that_cannot_start_fails_as_spawn_and_one_that_hangs_is_stopped) {
    // A file that is no program in wireguard's place: the system's own reason comes back.
    fs::create_directories(helper_dir);
    write_file(helper_dir / executable_name("wireguard"), "not a program");
    auto refused = run_process(helper_dir / executable_name("wireguard"), std::vector<std::string>{});
    ASSERT_FALSE(refused);
    config();
    EXPECT_EQ(carry_out(HelperCommand{"up", 4}, me(), settings, folder()).to_json(),
              HelperResult::failure(4, "spawn wireguard.exe: " + refused.error().text()).to_json());

    place_wireguard(helper_dir);
    answer(0, "", 5000);
    settings.wireguard_timeout = 200ms;
    config();
    EXPECT_EQ(carry_out(HelperCommand{"up", 4}, me(), settings, folder()).to_json(),
              R"j({"nonce":4,"ok":false,"error":"wireguard.exe did not finish within 200 ms and was stopped"})j");
    settings.wireguard_timeout = 1s;
    EXPECT_EQ(carry_out(HelperCommand{"down", 4}, me(), settings, folder()).to_json(),
              R"j({"nonce":4,"ok":false,"error":"wireguard.exe did not finish within 1 s and was stopped"})j");
}

TEST_F(WorkerFixture, carries_out_each_nonce_once_and_takes_the_request_out) {
    place_wireguard(helper_dir);
    answer(0);
    start_worker();
    ASSERT_TRUE(wait_for([&] { return fs::is_directory(data_dir); }));
    const std::string request = R"({"action":"up","nonce":5})";
    config();
    command(request);
    ASSERT_TRUE(wait_for([&] { return result() == R"({"nonce":5,"ok":true})"; }));
    EXPECT_FALSE(fs::exists(data_dir / "command.json"));
    EXPECT_FALSE(fs::exists(data_dir / "tolmar.conf"));
    EXPECT_EQ(read_file(config_copy()), "[Interface]\n");

    // The same nonce again and a deleted answer: nothing happens, and the request is taken all the same.
    config();
    command(request);
    fs::remove(data_dir / "result.json");
    ASSERT_TRUE(wait_for([&] { return !fs::exists(data_dir / "command.json"); }));
    let_turns_pass(2);
    EXPECT_EQ(run_count(), 1u);
    EXPECT_FALSE(result().has_value());
    EXPECT_TRUE(fs::exists(data_dir / "tolmar.conf")) << "a configuration no request used stays";

    // Nonce 0 is read but never carried out or answered.
    command(R"({"action":"up","nonce":0})");
    ASSERT_TRUE(wait_for([&] { return !fs::exists(data_dir / "command.json"); }));
    let_turns_pass(2);
    EXPECT_EQ(run_count(), 1u);
    EXPECT_FALSE(result().has_value());

    // A failed request is answered once and not tried again.
    answer(1);
    command(R"({"action":"down","nonce":6})");
    ASSERT_TRUE(wait_for([&] { return result() == R"({"nonce":6,"ok":false,"error":""})"; }));
    let_turns_pass(3);
    EXPECT_EQ(run_count(), 2u);
    EXPECT_FALSE(fs::exists(data_dir / "command.json"));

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
    config();
    command(R"(["up",5])");
    ASSERT_TRUE(wait_for([&] { return result() == R"({"nonce":5,"ok":true})"; }));
}

// The worker takes each request out of the folder, so a restart finds none standing and runs nothing again.
// Until the folder is the helper's, every turn tries to make it so.
TEST_F(WorkerFixture, a_restarted_worker_finds_no_request_standing_and_prepares_its_folder_every_turn) {
    place_wireguard(helper_dir);
    answer(0);
    // A file in the way of the folder's parent: no folder, turn after turn, until it goes.
    fs::create_directories(data_dir.parent_path().parent_path());
    write_file(data_dir.parent_path(), "in the way");
    start_worker();
    let_turns_pass(3);
    EXPECT_FALSE(fs::is_directory(data_dir));
    fs::remove(data_dir.parent_path());
    ASSERT_TRUE(wait_for([&] { return fs::exists(data_dir / "result.json"); }));
    config();
    command(R"({"action":"up","nonce":5})");
    ASSERT_TRUE(wait_for([&] { return result().has_value(); }));
    stop_worker();
    fs::remove(data_dir / "result.json");

    start_worker();
    let_turns_pass(3);
    EXPECT_FALSE(result().has_value());
    EXPECT_EQ(run_count(), 1u);
}

TEST_F(WorkerFixture, stops_when_idle_and_after_the_run_under_way) {
    place_wireguard(helper_dir);
    start_worker();
    let_turns_pass(1);
    stop->store(true);
    ASSERT_EQ(worker.wait_for(5s), std::future_status::ready);

    // A stop while wireguard runs: the run ends, its answer is written, then the worker returns.
    answer(1, "late", 700);
    fs::remove(beside(".started"));
    config();
    command(R"({"action":"up","nonce":8})");
    start_worker();
    ASSERT_TRUE(wait_for([&] { return fs::exists(beside(".started")); }));
    stop->store(true);
    ASSERT_EQ(worker.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(result(), R"({"nonce":8,"ok":false,"error":"late"})");
}

// wireguard reads the configuration with the helper's rights, by its path: only a file within the bound is
// handed on; a larger one fails the request at once (the other kinds of refused file: linux/, windows/).
TEST_F(WorkerFixture, tolmar_conf_is_handed_on_only_within_the_bound) {
    place_wireguard(helper_dir);
    answer(0);
    const fs::path conf = data_dir / "tolmar.conf";
    (void)folder();
    write_file(conf, std::string(max_config_bytes + 1, '#'));
    // The system's own text for a file too large follows (its exact form: linux/, windows/).
    EXPECT_TRUE(carry_out(HelperCommand{"up", 3}, me(), settings, folder())
                    .to_json()
                    .starts_with(R"({"nonce":3,"ok":false,"error":"unusable tolmar.conf: )"));
    EXPECT_EQ(runs(), "");

    EXPECT_FALSE(fs::exists(conf)) << "a refused configuration is taken out too";
    write_file(conf, std::string(max_config_bytes, '#'));
    EXPECT_EQ(carry_out(HelperCommand{"up", 3}, me(), settings, folder()).to_json(), R"({"nonce":3,"ok":true})");
}

TEST_F(WorkerFixture, a_command_json_past_the_bound_is_no_request) {
    place_wireguard(helper_dir);
    answer(0);
    start_worker();
    let_turns_pass(1);
    // JSON white space may follow the request, up to the bound and not beyond it.
    const std::string request = R"({"action":"up","nonce":5})";
    command_at_once(request + std::string(max_command_bytes + 1 - request.size(), ' '));
    let_turns_pass(3);
    EXPECT_FALSE(result().has_value());
    write_file(data_dir / ".huge", "");
    fs::resize_file(data_dir / ".huge", std::uintmax_t(2) << 30);
    fs::rename(data_dir / ".huge", data_dir / "command.json");
    let_turns_pass(3);
    EXPECT_FALSE(result().has_value());
    EXPECT_EQ(run_count(), 0u);

    config();
    command_at_once(request + std::string(max_command_bytes - request.size(), ' '));
    ASSERT_TRUE(wait_for([&] { return result() == R"({"nonce":5,"ok":true})"; }));
}

// A clock of the test's own for the worker's grace, moved on by the test between turns.
struct TestClock {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::atomic<std::int64_t> elapsed_ms{0};

    std::function<std::chrono::steady_clock::time_point()> now() {
        return [this] { return start + std::chrono::milliseconds(elapsed_ms.load()); };
    }
};

// A tolmar.conf that no request takes goes once it has stood for the grace, measured from the first file of that
// writer's: one the writer puts in its place, or writes again in place, only shortens nobody's wait; a request
// within the grace takes it.
TEST_F(WorkerFixture, a_configuration_no_request_takes_goes_after_its_grace) {
    TestClock clock;
    settings.now = clock.now();
    settings.stale_config_after = 10s;
    place_wireguard(helper_dir);
    answer(0);
    start_worker();
    ASSERT_TRUE(wait_for([&] { return fs::exists(data_dir / "result.json"); }));
    const fs::path conf = data_dir / "tolmar.conf";

    config("[Interface]\n# left\n");
    let_turns_pass(2);
    clock.elapsed_ms = 9'999;
    let_turns_pass(2);
    EXPECT_TRUE(fs::exists(conf)) << "kept within its grace";
    clock.elapsed_ms = 10'000;
    ASSERT_TRUE(wait_for([&] { return !fs::exists(conf); }));

    struct Change {
        std::string_view name;
        std::function<void()> make;
    };
    const std::array<Change, 2> changes{{
        {"another file put in its place",
         [&] {
             // Windows renames over no file that the worker holds open at that moment: tried again.
             write_file(data_dir / ".conf.part", "[Interface]\n# new\n");
             std::error_code error;
             ASSERT_TRUE(wait_for([&] {
                 fs::rename(data_dir / ".conf.part", conf, error);
                 return !error;
             })) << error.message();
         }},
        {"written again in place",
         [&] {
             const auto before = fs::last_write_time(conf);
             ASSERT_TRUE(wait_for([&] {
                 write_file(conf, "[Interface]\n# again\n");
                 return fs::last_write_time(conf) != before;
             }));
         }},
    }};
    std::int64_t at = clock.elapsed_ms;
    for (const auto& change : changes) {
        config("[Interface]\n# first\n");
        let_turns_pass(2);
        clock.elapsed_ms = at + 9'000;
        change.make();
        let_turns_pass(2);
        EXPECT_TRUE(fs::exists(conf)) << change.name;
        clock.elapsed_ms = at + 10'000;
        EXPECT_TRUE(wait_for([&] { return !fs::exists(conf); })) << change.name << ": its grace did not begin anew";
        at += 20'000;
        clock.elapsed_ms = at;
    }

    config("[Interface]\n# taken\n");
    let_turns_pass(2);
    clock.elapsed_ms = at + 9'000;
    command(R"({"action":"up","nonce":5})");
    ASSERT_TRUE(wait_for([&] { return result() == R"({"nonce":5,"ok":true})"; }));
    EXPECT_EQ(read_file(config_copy()), "[Interface]\n# taken\n");
}

// While a tunnel is installed that the helper did not bring up (no owner in its records), the elevated fallback
// installed it from tolmar.conf by its path, and the file stays however long it stands; it goes once that
// tunnel is gone, or once the records name an owner (the helper's own tunnels read its copy).
TEST_F(WorkerFixture, a_configuration_stays_while_a_tunnel_the_helper_did_not_bring_up_is_installed) {
    std::atomic<bool> installed{true};
    settings.tunnel_installed = [&] { return installed.load(); };
    settings.stale_config_after = 0ms;
    start_worker();
    ASSERT_TRUE(wait_for([&] { return fs::exists(data_dir / "result.json"); }));
    const fs::path conf = data_dir / "tolmar.conf";
    const fs::path owner_record = data_dir / private_folder_name / "owner";

    config();
    let_turns_pass(4);
    EXPECT_TRUE(fs::exists(conf));
    write_file(owner_record, me().id);
    ASSERT_TRUE(wait_for([&] { return !fs::exists(conf); })) << "kept for a tunnel of the helper's own";

    fs::remove(owner_record);
    config();
    let_turns_pass(4);
    EXPECT_TRUE(fs::exists(conf));
    installed = false;
    ASSERT_TRUE(wait_for([&] { return !fs::exists(conf); })) << "kept once the tunnel was gone";
}

// A failed "up" sends its desktop program to the elevated fallback, which writes the configuration again and
// installs it once the prompt is answered: that sender's file outlasts the grace until the allowance ends.
TEST_F(WorkerFixture, the_configuration_of_a_failed_up_stays_for_the_elevated_fallback) {
    TestClock clock;
    settings.now = clock.now();
    settings.stale_config_after = 10s;
    settings.fallback_prompt_allowance = 60s;
    start_worker(); // no wireguard.exe beside the helper: every "up" fails
    ASSERT_TRUE(wait_for([&] { return fs::exists(data_dir / "result.json"); }));
    const fs::path conf = data_dir / "tolmar.conf";

    config();
    command(R"({"action":"up","nonce":7})");
    ASSERT_TRUE(wait_for([&] { return result().value_or("").starts_with(R"({"nonce":7,"ok":false,)"); }))
        << result().value_or("");
    config("[Interface]\n# for the fallback\n");
    let_turns_pass(2);
    clock.elapsed_ms = 59'000;
    let_turns_pass(2);
    EXPECT_TRUE(fs::exists(conf)) << "removed while the elevation prompt may still stand";
    clock.elapsed_ms = 60'000;
    EXPECT_TRUE(wait_for([&] { return !fs::exists(conf); }));
}

TEST(HelperDataDir, programdata_or_the_temporary_folder) {
    test::ScopedVariable programdata("PROGRAMDATA", "/srv/data");
    EXPECT_EQ(helper_data_dir(), fs::path("/srv/data") / "TolmarVPN");
    programdata.set("");
    EXPECT_EQ(helper_data_dir(), fs::path("TolmarVPN"));
    programdata.set(std::nullopt);
    EXPECT_EQ(helper_data_dir(), temp_directory() / "TolmarVPN");
}

} // namespace
} // namespace tolmar
