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
        const auto got = carry(std::string(c.action), 5);
        EXPECT_EQ(got.to_json(), c.expected_json) << c.name;
        EXPECT_EQ(runs(), c.expected_args) << c.name;
    }
}

TEST_F(WorkerFixture, looks_for_wireguard_beside_the_program_then_in_resources) {
    const auto not_found = R"({"nonce":9,"ok":false,"error":"wireguard.exe not found next to helper"})";
    // Nothing there: every request fails the search, one with an unknown action too.
    EXPECT_EQ(carry("up", 9).to_json(), not_found);
    EXPECT_EQ(carry("Up", 9).to_json(), not_found);

    // Elsewhere on the machine does not count.
    place_wireguard(temp.path() / "Program Files" / "WireGuard");
    EXPECT_EQ(carry("up", 9).to_json(), not_found);

    place_wireguard(helper_dir / "resources");
    answer(0);
    EXPECT_EQ(carry("down", 9).to_json(), R"({"nonce":9,"ok":true})");
    EXPECT_EQ(find_wireguard_exe(settings), helper_dir / "resources" / executable_name("wireguard"));

    place_wireguard(helper_dir);
    EXPECT_EQ(find_wireguard_exe(settings), helper_dir / executable_name("wireguard"));

    settings.program_path = [] { return std::optional<fs::path>(); };
    EXPECT_EQ(carry("up", 9).to_json(), not_found);
    settings.program_path = [] { return std::optional<fs::path>(executable_name("tolmar-helper")); };
    EXPECT_EQ(carry("up", 9).to_json(), not_found);
}

TEST_F(WorkerFixture, a_run_that_cannot_start_fails_as_spawn_and_one_that_hangs_is_stopped) {
    // A file that is no program in wireguard's place: the system's own reason comes back.
    fs::create_directories(helper_dir);
    write_file(helper_dir / executable_name("wireguard"), "not a program");
    auto refused = run_process(helper_dir / executable_name("wireguard"), std::vector<std::string>{});
    ASSERT_FALSE(refused);
    config();
    EXPECT_EQ(carry("up", 4).to_json(),
              HelperResult::failure(4, "spawn wireguard.exe: " + refused.error().text()).to_json());

    place_wireguard(helper_dir);
    answer(0, "", 5000);
    settings.wireguard_timeout = 200ms;
    config();
    EXPECT_EQ(carry("up", 4).to_json(),
              R"j({"nonce":4,"ok":false,"error":"wireguard.exe did not finish within 200 ms and was stopped"})j");
    settings.wireguard_timeout = 1s;
    EXPECT_EQ(carry("down", 4).to_json(),
              R"j({"nonce":4,"ok":false,"error":"wireguard.exe did not finish within 1 s and was stopped"})j");
}

TEST_F(WorkerFixture, carries_out_each_nonce_once_and_answers_in_the_users_folder) {
    place_wireguard(helper_dir);
    answer(0);
    start_worker();
    ASSERT_TRUE(wait_for([&] { return fs::is_directory(data_dir); }));
    const std::string request = R"({"action":"up","nonce":5})";
    config();
    command(request);
    ASSERT_TRUE(wait_for([&] { return result() == R"({"nonce":5,"ok":true})"; }));
    // The user's own files stay as they were; the answer is in the user's folder alone.
    EXPECT_EQ(read_file(user_dir() / "command.json"), request);
    EXPECT_EQ(read_file(user_dir() / "tolmar.conf"), "[Interface]\n");
    EXPECT_EQ(read_file(config_copy()), "[Interface]\n");
    EXPECT_EQ(read_file(owner_record()), me().id);
    EXPECT_FALSE(fs::exists(data_dir / "result.json"));

    // The same nonce again and a deleted answer: nothing happens.
    fs::remove(user_dir() / "result.json");
    command(request);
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

    answer(0);
    command(R"(["up",7])");
    ASSERT_TRUE(wait_for([&] { return result() == R"({"nonce":7,"ok":true})"; }));
    EXPECT_EQ(run_count(), 3u);

    // A "down" that succeeds takes the copy with the private key, and its record, with the tunnel.
    command(R"({"action":"down","nonce":8})");
    ASSERT_TRUE(wait_for([&] { return result() == R"({"nonce":8,"ok":true})"; }));
    EXPECT_FALSE(fs::exists(config_copy()));
    EXPECT_FALSE(fs::exists(owner_record()));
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

// The request stays in the user's folder, so a restarted worker carries it out once more. Until the data
// folder is the helper's, every turn tries to make it so.
TEST_F(WorkerFixture, a_restarted_worker_carries_out_the_standing_request_once_more_and_opens_its_folder_every_turn) {
    place_wireguard(helper_dir);
    answer(0);
    // A file in the way of the folder's parent: no folder, turn after turn, until it goes.
    fs::create_directories(data_dir.parent_path().parent_path());
    write_file(data_dir.parent_path(), "in the way");
    start_worker();
    let_turns_pass(3);
    EXPECT_FALSE(fs::is_directory(data_dir));
    fs::remove(data_dir.parent_path());
    ASSERT_TRUE(wait_for([&] { return fs::is_directory(data_dir); }));
    config();
    command(R"({"action":"up","nonce":5})");
    ASSERT_TRUE(wait_for([&] { return result().has_value(); }));
    stop_worker();
    fs::remove(user_dir() / "result.json");

    start_worker();
    ASSERT_TRUE(wait_for([&] { return result() == R"({"nonce":5,"ok":true})"; }));
    let_turns_pass(3);
    EXPECT_EQ(run_count(), 2u);
}

// The id of a user that is not this process's user, as a user folder is named.
std::string another_users_id() {
#ifdef _WIN32
    return "S-1-5-21-1000-2000-3000-4321";
#else
    return "4000000000";
#endif
}

// A request counts only in the folder of the user who wrote it: one in a folder named for another user's id,
// in a folder whose name is no user's id, or in the data folder itself is carried out for nobody, and no answer
// is written beside it.
TEST_F(WorkerFixture, a_request_counts_only_in_the_folder_of_its_writer) {
    place_wireguard(helper_dir);
    answer(0);
    start_worker();
    ASSERT_TRUE(wait_for([&] { return fs::is_directory(data_dir); }));
    const std::string up = R"({"action":"up","nonce":5})";
    for (const fs::path& folder : {data_dir / another_users_id(), data_dir / "users", data_dir}) {
        fs::create_directories(folder);
        write_file(folder / "tolmar.conf", "[Interface]\n");
        write_file(folder / "command.json", up);
    }
    let_turns_pass(4);
    EXPECT_EQ(run_count(), 0u);
    for (const fs::path& folder : {data_dir / another_users_id(), data_dir / "users", data_dir}) {
        EXPECT_FALSE(fs::exists(folder / "result.json")) << folder;
    }

    config();
    command(up);
    ASSERT_TRUE(wait_for([&] { return result() == R"({"nonce":5,"ok":true})"; }));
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
    make_user_dir();
    const fs::path conf = user_dir() / "tolmar.conf";
    write_file(conf, std::string(max_config_bytes + 1, '#'));
    // The system's own text for a file too large follows (its exact form: linux/, windows/).
    EXPECT_TRUE(carry("up", 3)
                    .to_json()
                    .starts_with(R"({"nonce":3,"ok":false,"error":"unusable tolmar.conf: )"));
    EXPECT_EQ(runs(), "");

    EXPECT_FALSE(fs::exists(conf)) << "a refused configuration is taken out too";
    write_file(conf, std::string(max_config_bytes, '#'));
    EXPECT_EQ(carry("up", 3).to_json(), R"({"nonce":3,"ok":true})");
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
    write_file(user_dir() / ".huge", "");
    fs::resize_file(user_dir() / ".huge", std::uintmax_t(2) << 30);
    fs::rename(user_dir() / ".huge", user_dir() / "command.json");
    let_turns_pass(3);
    EXPECT_FALSE(result().has_value());
    EXPECT_EQ(run_count(), 0u);

    config();
    command_at_once(request + std::string(max_command_bytes - request.size(), ' '));
    ASSERT_TRUE(wait_for([&] { return result() == R"({"nonce":5,"ok":true})"; }));
}

// Who may act follows the tunnel that is installed: run from the helper's copy, it is the user the record
// beside the copy names; run from another file, the owner of that file; nobody unprivileged when that cannot
// be told. The system's own accounts always may.
TEST_F(WorkerFixture, who_may_act_follows_the_installed_tunnel) {
    place_wireguard(helper_dir);
    answer(0);
    InstalledTunnel installed;
    settings.installed_tunnel = [&] { return installed; };
    const FileOwner user{me().id, false};
    const FileOwner other{another_users_id(), false};
    const FileOwner system_account{another_users_id(), true};
    const fs::path own_file = temp.path() / "fallback" / "tolmar.conf";
    fs::create_directories(own_file.parent_path());
    write_file(own_file, "[Interface]\n");
    ASSERT_TRUE(folder().open_private_folder(private_folder_name));
    const InstalledTunnel from_copy{InstalledTunnel::State::from_config, config_copy()};
    const InstalledTunnel from_own_file{InstalledTunnel::State::from_config, own_file};
    struct Case {
        std::string_view name;
        InstalledTunnel tunnel;
        std::optional<std::string> record;
        FileOwner sender;
        bool may;
    };
    const Case cases[] = {
        {"none installed", {}, other.id, user, true},
        {"the helper's copy, recorded for the sender", from_copy, user.id, user, true},
        {"the helper's copy, recorded for another user", from_copy, other.id, user, false},
        {"the helper's copy without a record", from_copy, std::nullopt, user, false},
        {"the helper's copy of another user's, the system's account", from_copy, other.id, system_account, true},
        {"a file of the sender's", from_own_file, std::nullopt, user, true},
        {"a file of another user's", from_own_file, user.id, other, false},
        {"a file that is gone", {InstalledTunnel::State::from_config, temp.path() / "gone.conf"}, user.id, user, false},
        {"from what cannot be told", {InstalledTunnel::State::unknown, {}}, user.id, user, false},
        {"from what cannot be told, the system's account", {InstalledTunnel::State::unknown, {}}, std::nullopt,
         system_account, true},
    };
    for (const auto& c : cases) {
        if (c.record) {
            write_file(owner_record(), *c.record);
        } else {
            fs::remove(owner_record());
        }
        installed = c.tunnel;
        fs::remove(beside(".log"));
        const auto got = carry_out(HelperCommand{"down", 5}, c.sender, settings, folder(), user_folder());
        if (c.may) {
            EXPECT_EQ(got.to_json(), R"({"nonce":5,"ok":true})") << c.name;
            EXPECT_EQ(runs(), "/uninstalltunnelservice\ttolmar\n") << c.name;
        } else {
            EXPECT_EQ(got.to_json(), HelperResult::failure(5, std::string(refused_text)).to_json()) << c.name;
            EXPECT_EQ(runs(), "") << c.name;
        }
    }

    // A refused "up" changes neither the copy another user's tunnel runs from nor its record.
    write_file(config_copy(), "[Interface]\n# theirs\n");
    write_file(owner_record(), other.id);
    installed = from_copy;
    config("[Interface]\n# mine\n");
    EXPECT_EQ(carry_out(HelperCommand{"up", 6}, user, settings, folder(), user_folder()).to_json(),
              HelperResult::failure(6, std::string(refused_text)).to_json());
    EXPECT_EQ(read_file(config_copy()), "[Interface]\n# theirs\n");
    EXPECT_EQ(read_file(owner_record()), other.id);
}

// The copy and the record of its sender are in place before wireguard runs: they are there after a run that
// failed, when nothing more is written.
TEST_F(WorkerFixture, the_copy_and_its_record_are_written_before_wireguard_runs) {
    place_wireguard(helper_dir);
    answer(1, "no");
    config("[Interface]\n# mine\n");
    EXPECT_EQ(carry("up", 5).to_json(), R"({"nonce":5,"ok":false,"error":"no"})");
    EXPECT_EQ(read_file(config_copy()), "[Interface]\n# mine\n");
    EXPECT_EQ(read_file(owner_record()), me().id);
}

TEST(InstalledTunnel, the_configuration_on_a_tunnel_services_command_line) {
    struct Case {
        std::string_view line;
        std::optional<std::string> config;
    };
    const Case cases[] = {
        {R"("C:\Program Files\WireGuard\wireguard.exe" /tunnelservice "C:\ProgramData\TolmarVPN\tunnel\tolmar.conf")",
         R"(C:\ProgramData\TolmarVPN\tunnel\tolmar.conf)"},
        {"/opt/wg/wireguard /tunnelservice /var/lib/TolmarVPN/tunnel/tolmar.conf",
         "/var/lib/TolmarVPN/tunnel/tolmar.conf"},
        {R"("C:\a /tunnelservice b\wireguard.exe" /tunnelservice C:\x\tolmar.conf)", R"(C:\x\tolmar.conf)"},
        {R"(wireguard.exe /tunnelservice "")", std::nullopt},
        {"wireguard.exe /tunnelservice ", std::nullopt},
        {R"("C:\wireguard.exe" /installtunnelservice C:\x\tolmar.conf)", std::nullopt},
        {R"("C:\wireguard.exe)", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tunnel_config_of_command_line(c.line), c.config) << c.line;
    }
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
