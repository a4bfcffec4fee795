/*
 * Tests the tunnel control functions against a FakeWorld whose fake `sc`, `powershell`, WireGuard
 * and helper programs log every call, so each test can compare the exact order of system calls.
 * The helper protocol tests pin the nonce taken from the clock, the command text and how an answer
 * text is sorted into success, failure or not yet. The helper_request tests drive the file
 * exchange with a FakeHelper thread that reads command.json and writes result.json in this user's
 * folder. The tunnel_up tests follow its path: query the helper service, repair it when stopped,
 * ask the helper, and otherwise fall back to elevated WireGuard runs; the take_down tests cover
 * its branches.
 */
#include "tunnel/tunnel_control.h"

#include <future>

#include <gtest/gtest.h>

#include "platform/tests/support/environment.h"
#include "platform/tests/support/wait_for.h"
#include "support/os_specific.h"
#include "tunnel_test_support.h"

namespace tolmar {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Call;
using testing::FakeHelper;
using testing::FakeWorld;
using Calls = std::vector<Call>;

// The exact `sc` calls the tunnel code makes, matched whole against the recorded calls.
const Call query_helper{"sc", "query", "TolmarHelper"};
const Call query_tunnel{"sc", "query", "WireGuardTunnel$tolmar"};

// The PowerShell script expected for an elevated run: Start-Process with RunAs, hidden, waiting,
// then exiting with the child's exit code. argument_part is appended verbatim, e.g. "
// -ArgumentList 'repair'", so any change in the production quoting must be made here too.
std::string elevated(const fs::path& program, const std::string& argument_part) {
    return "$ErrorActionPreference='Stop'; $p = Start-Process -FilePath '" + path_display_text(program) + "'" +
           argument_part + " -Verb RunAs -WindowStyle Hidden -PassThru -Wait; exit $p.ExitCode";
}

// The whole argument vector the fake powershell records for one script.
Call powershell(const std::string& script) {
    return {"powershell", "-NoProfile", "-NonInteractive", "-Command", script};
}

// Pins the production timings, because FakeWorld shortens every one of them for the tests; 40
// service checks 250 ms apart span about ten seconds.
TEST(TunnelTiming, production_values) {
    const TunnelContext context;
    EXPECT_EQ(context.timing.result_poll_interval, std::chrono::milliseconds(250));
    EXPECT_EQ(context.timing.result_deadline, std::chrono::seconds(40));
    EXPECT_EQ(context.timing.service_start_checks, 40);
    EXPECT_EQ(context.timing.service_check_interval, std::chrono::milliseconds(250));
    EXPECT_EQ(context.sc, system_tool("sc"));
    EXPECT_EQ(context.powershell, system_tool("powershell"));
    EXPECT_EQ(context.resource_dir, &RESOURCE_DIR);
}

// data_dir appends TolmarVPN to PROGRAMDATA: a trailing separator gives the same path, an empty
// value gives the relative "TolmarVPN", and an unset value falls back to default_program_data().
TEST(DataDir, follows_programdata) {
    struct Case {
        const char* name;
        std::optional<std::string_view> value; // none: unset
        fs::path expected;
    };
    const Case cases[] = {
        {"unset", std::nullopt, default_program_data() / "TolmarVPN"},
        {"set", "/srv/data", "/srv/data/TolmarVPN"},
        {"trailing separator", "/srv/data/", "/srv/data/TolmarVPN"},
        {"empty", "", "TolmarVPN"},
    };
    const test::ScopedVariable restored("PROGRAMDATA", std::nullopt);
    for (const auto& c : cases) {
        test::set_environment_variable("PROGRAMDATA", c.value);
        EXPECT_EQ(data_dir(), c.expected) << c.name;
    }
    // A PROGRAMDATA value that is not valid Unicode counts as unset, for each kind of bad text the
    // support code can make.
    for (int kind = 0; kind < test::not_unicode_kinds; ++kind) {
        test::set_environment_not_unicode("PROGRAMDATA", "/srv/", kind);
        EXPECT_EQ(data_dir(), default_program_data() / "TolmarVPN") << "not unicode " << kind;
    }
}

// The nonce is the count of nanoseconds since the epoch, but never below 1, because FakeHelper
// skips nonce 0. The epoch, times before it and one nanosecond past it all give 1, two nanoseconds
// give 2, and 1'700'000'000 s plus 123 ns gives 1700000000000000123.
TEST(HelperProtocol, nonce_from_the_clock) {
    using namespace std::chrono;
    const system_clock::time_point epoch{};
    EXPECT_EQ(make_nonce(epoch), 1u);
    EXPECT_EQ(make_nonce(epoch - seconds(1)), 1u);
    EXPECT_EQ(make_nonce(epoch + nanoseconds(1)), 1u);
    EXPECT_EQ(make_nonce(epoch + nanoseconds(2)), 2u);
    EXPECT_EQ(make_nonce(epoch + seconds(1'700'000'000) + nanoseconds(123)), 1'700'000'000'000'000'123u);
    EXPECT_NE(make_nonce(system_clock::now()), 0u);
}

// Compact JSON with the action first; the largest uint64 is written with all its digits.
TEST(HelperProtocol, command_text) {
    EXPECT_EQ(helper_command_text("up", 1'700'000'000'000'000'123u), R"({"action":"up","nonce":1700000000000000123})");
    EXPECT_EQ(helper_command_text("down", 18446744073709551615u), R"({"action":"down","nonce":18446744073709551615})");
}

// Answers are matched as text, not parsed. The nonce counts only as `"nonce":N` with no space, no
// quotes and no further digit after N, so 12 never answers 1. Once the nonce matches, only an
// exact `"ok":true` is success: `"ok": true` or an escaped copy inside the error string is a
// failure. Empty text or no matching nonce is NotYet. In the case
// `{"nonce":12,"ok":true}{"nonce":1}`, the trailing `"nonce":1` matches for nonce 1.
TEST(HelperProtocol, answer_test) {
    struct Case {
        const char* text;
        std::uint64_t nonce;
        HelperAnswer expected;
    };
    const Case cases[] = {
        {R"({"nonce":5,"ok":true})", 5, HelperAnswer::Success},
        {R"({"nonce":5,"ok":false,"error":"boom"})", 5, HelperAnswer::Failure},
        {R"({"nonce":6,"ok":true})", 5, HelperAnswer::NotYet},
        // The nonce must stand whole: the answer to 12 is no answer to 1.
        {R"({"nonce":12,"ok":true})", 1, HelperAnswer::NotYet},
        {R"({"nonce":12,"ok":true})", 12, HelperAnswer::Success},
        {R"({"nonce":12,"ok":true}{"nonce":1})", 1, HelperAnswer::Success},
        {R"("nonce":7)", 7, HelperAnswer::Failure},
        {R"({"nonce": 5, "ok": true})", 5, HelperAnswer::NotYet},
        {R"({"nonce":"5","ok":true})", 5, HelperAnswer::NotYet},
        {R"({"nonce":5,"ok": true})", 5, HelperAnswer::Failure},
        {R"({"nonce":5,"ok":false,"error":"\"ok\":true"})", 5, HelperAnswer::Failure},
        {"", 5, HelperAnswer::NotYet},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(check_helper_answer(c.text, c.nonce), c.expected) << c.text << " for " << c.nonce;
    }
}

// With the data folder present and a helper answering ok, helper_request writes one command and
// succeeds without running any program.
TEST(HelperRequest, ok_answer) {
    FakeWorld world;
    fs::create_directories(world.data_folder());
    FakeHelper helper(world.data_folder(), FakeHelper::ok);
    EXPECT_TRUE(helper_request("down", world.context()));
    EXPECT_EQ(helper.actions(), (std::vector<std::string>{"down"}));
    const auto requests = helper.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& command = requests.front();
    EXPECT_TRUE(command.starts_with(R"({"action":"down","nonce":)")) << command;
    EXPECT_TRUE(command.ends_with("}")) << command;
    EXPECT_TRUE(world.calls().empty());
}

// Blank lines and spaces around the helper's failed answer are stripped, and the rest is passed on
// after "helper: ".
TEST(HelperRequest, failed_answer_is_passed_on_trimmed) {
    FakeWorld world;
    fs::create_directories(world.data_folder());
    FakeHelper helper(world.data_folder(), [](const std::string&, std::uint64_t nonce) {
        return std::vector<std::string>{"\n {\"nonce\":" + std::to_string(nonce) +
                                        ",\"ok\":false,\"error\":\"no config\"} \r\n"};
    });
    auto result = helper_request("up", world.context());
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().detail().starts_with("helper: {\"nonce\":")) << result.error().detail();
    EXPECT_TRUE(result.error().detail().ends_with(",\"ok\":false,\"error\":\"no config\"}")) << result.error().detail();
}

// For nonce 123 the first answer carries 1232 and must be skipped; the real failure comes 100 ms
// later and decides the result.
TEST(HelperRequest, an_answer_for_a_longer_nonce_does_not_count) {
    FakeWorld world;
    fs::create_directories(world.data_folder());
    // First an answer whose nonce merely begins with the request's digits, then the real (failed) answer.
    FakeHelper helper(world.data_folder(), [](const std::string&, std::uint64_t nonce) {
        const auto n = std::to_string(nonce);
        return std::vector<std::string>{"{\"nonce\":" + n + "2,\"ok\":true}",
                                        "{\"nonce\":" + n + ",\"ok\":false,\"error\":\"real\"}"};
    });
    auto result = helper_request("up", world.context());
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().detail().ends_with(",\"ok\":false,\"error\":\"real\"}")) << result.error().detail();
}

// No helper runs here, so the request waits the whole result_deadline, which FakeWorld sets to
// 2000 ms.
TEST(HelperRequest, no_answer_until_the_deadline) {
    FakeWorld world;
    fs::create_directories(world.data_folder());
    // A stale success that would answer any request is removed before the request goes out.
    testing::write_file(world.user_folder() / "result.json", R"({"nonce":1,"ok":true})");
    const auto started = std::chrono::steady_clock::now();
    auto result = helper_request("up", world.context());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), AppError::tunnel("helper did not respond"));
    EXPECT_GE(std::chrono::steady_clock::now() - started, world.context().timing.result_deadline);
    // The stale answer was deleted and nothing wrote a new one.
    EXPECT_FALSE(fs::exists(world.user_folder() / "result.json"));
}

// A result.json that cannot be removed or read does not end the request early: it runs until the
// deadline and ends with the same error as silence.
TEST(HelperRequest, unreadable_answers_are_waited_out) {
    FakeWorld world;
    fs::create_directories(world.data_folder());
    // result.json cannot be deleted (it is a folder) and never reads as an answer.
    fs::create_directories(world.user_folder() / "result.json");
    auto result = helper_request("up", world.context());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().detail(), "helper did not respond");
}

// helper_request never creates the data folder: without it, writing the command fails with the OS
// missing-folder error.
TEST(HelperRequest, writes_no_folder) {
    FakeWorld world;
    auto missing = helper_request("up", world.context());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().detail(), "write command: " + test::os_error_text(test::OsFailure::missing_folder));
    EXPECT_FALSE(fs::exists(world.data_folder()));
}

// tunnel_up creates the whole missing chain a/b/TolmarVPN/<user> and writes the configuration both
// there and at the fallback path.
TEST(TunnelUp, creates_the_data_folder_or_fails_to) {
    FakeWorld world;
    world.services("", false);
    world.install_wireguard();
    test::set_environment_variable("PROGRAMDATA", path_display_text(world.root() / "a" / "b"));
    ASSERT_TRUE(tunnel_up("x", world.context()));
    const auto user_folder = world.root() / "a" / "b" / "TolmarVPN" / path_from_utf8(current_user_id());
    EXPECT_EQ(testing::read_file(user_folder / "tolmar.conf"), "x");
    EXPECT_EQ(testing::read_file(world.fallback_config()), "x");

    // Counted here, so the later failures can be shown to run no program at all.
    const auto calls_before = world.calls().size();
    testing::write_file(world.root() / "file", "");
    test::set_environment_variable("PROGRAMDATA", path_display_text(world.root() / "file"));
    auto result = tunnel_up("x", world.context());
    ASSERT_FALSE(result);
    // A file standing where PROGRAMDATA points fails at folder creation, before any program runs.
    EXPECT_EQ(result.error().detail(), "create data dir: " + test::os_error_text(test::OsFailure::file_in_the_way));
    EXPECT_EQ(world.calls().size(), calls_before);

    // Only another user's entry is tried again; a folder in the way fails at once.
    test::set_environment_variable("PROGRAMDATA", path_display_text(world.program_data()));
    fs::create_directories(world.user_folder() / "tolmar.conf");
    // With a 60 s deadline, any retry loop over the folder in the way would make the elapsed-time
    // check below fail.
    world.context().timing.result_deadline = std::chrono::seconds(60);
    const auto started = std::chrono::steady_clock::now();
    result = tunnel_up("x", world.context());
    EXPECT_LT(std::chrono::steady_clock::now() - started, world.context().timing.result_deadline);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().detail(), "write config: " + test::os_error_text(test::OsFailure::folder_in_the_way));
    EXPECT_EQ(world.calls().size(), calls_before);
}

// Without the helper program installed, the helper service is never queried. A tunnel service that
// is already there is uninstalled first, then the fallback configuration is installed, each
// through its own elevated prompt.
TEST(TunnelUp, without_the_helper_program_goes_straight_to_the_fallback) {
    for (bool installed : {false, true}) {
        FakeWorld world;
        world.services("RUNNING", installed);
        const auto wireguard = world.install_wireguard();
        ASSERT_TRUE(tunnel_up("config", world.context())) << installed;

        const auto conf = path_display_text(world.fallback_config());
        Calls expected{query_tunnel};
        if (installed) {
            expected.push_back(powershell(elevated(wireguard, " -ArgumentList '/uninstalltunnelservice','tolmar'")));
        }
        expected.push_back(powershell(elevated(wireguard, " -ArgumentList '/installtunnelservice','" + conf + "'")));
        EXPECT_EQ(world.calls(), expected) << installed;
    }
}

// A running helper that answers ok is the whole path: one helper query, no elevation and no tunnel
// query.
TEST(TunnelUp, through_a_running_helper_service) {
    FakeWorld world;
    world.services("RUNNING", true);
    world.install_helper();
    world.install_wireguard();
    fs::create_directories(world.data_folder());
    FakeHelper helper(world.data_folder(), FakeHelper::ok);
    ASSERT_TRUE(tunnel_up("config", world.context()));
    EXPECT_EQ(helper.actions(), (std::vector<std::string>{"up"}));
    EXPECT_EQ(world.calls(), (Calls{query_helper})); // no prompt, no look at the tunnel service
}

// The helper service reads STOPPED on the first two queries and RUNNING on the third: a query, the
// elevated repair with the helper's own repair run recorded after it, two more queries until it
// runs, then the request.
TEST(TunnelUp, repairs_a_stopped_helper_service_first) {
    FakeWorld world;
    const auto helper_exe = world.install_helper();
    world.rules("sc", json::array({
                          {{"when", "TolmarHelper"}, {"stdout", "STATE : 1  STOPPED"}, {"times", 2}},
                          {{"when", "TolmarHelper"}, {"stdout", "STATE : 4  RUNNING"}},
                      }));
    world.rules("powershell", json::array({{{"run", true}}}));
    world.rules("tolmar-helper", json::array({{{"exit", 0}}}));
    fs::create_directories(world.data_folder());
    FakeHelper helper(world.data_folder(), FakeHelper::ok);

    ASSERT_TRUE(tunnel_up("config", world.context()));
    EXPECT_EQ(world.calls(), (Calls{query_helper,
                                    powershell(elevated(helper_exe, " -ArgumentList 'repair'")),
                                    {"tolmar-helper", "repair"},
                                    query_helper,
                                    query_helper}));
    EXPECT_EQ(helper.actions(), (std::vector<std::string>{"up"}));
}

// A repair prompt that exits 1 ends any wait for the helper: no second helper query, just the
// tunnel query and the install, with no uninstall because no tunnel service exists.
TEST(TunnelUp, a_refused_repair_prompt_leads_to_the_fallback_at_once) {
    FakeWorld world;
    const auto helper_exe = world.install_helper();
    const auto wireguard = world.install_wireguard();
    world.services("STOPPED", false);
    world.rules("powershell",
                json::array({{{"when", "repair"}, {"exit", 1}, {"stderr", "canceled by the user"}}, {{"exit", 0}}}));
    ASSERT_TRUE(tunnel_up("config", world.context()));
    const auto conf = path_display_text(world.fallback_config());
    EXPECT_EQ(world.calls(),
              (Calls{query_helper, powershell(elevated(helper_exe, " -ArgumentList 'repair'")), query_tunnel,
                     powershell(elevated(wireguard, " -ArgumentList '/installtunnelservice','" + conf + "'"))}));
}

// With 4 checks in FakeWorld, the helper is queried 5 times; the two powershell runs are the
// repair and the install.
TEST(TunnelUp, a_helper_service_that_never_starts_leads_to_the_fallback) {
    FakeWorld world;
    world.install_helper();
    world.install_wireguard();
    world.services("STOPPED", false);
    ASSERT_TRUE(tunnel_up("config", world.context()));
    const auto calls = world.calls();
    // One check before the repair, then every check of the wait, then the fallback.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), query_helper), 1 + world.context().timing.service_start_checks);
    EXPECT_EQ(world.calls_of("powershell").size(), 2u);
    EXPECT_EQ(calls.back().back().find("'/installtunnelservice'") != std::string::npos, true);
}

// Both a helper that answers with a failure and one that never answers (waiting out the deadline)
// lead to the same fallback; a running service gets no repair.
TEST(TunnelUp, a_failing_or_silent_helper_leads_to_the_fallback) {
    for (bool answers : {true, false}) {
        FakeWorld world;
        world.install_helper();
        const auto wireguard = world.install_wireguard();
        world.services("RUNNING", true);
        fs::create_directories(world.data_folder());
        std::optional<FakeHelper> helper;
        if (answers) {
            helper.emplace(world.data_folder(), [](const std::string&, std::uint64_t nonce) {
                return std::vector<std::string>{"{\"nonce\":" + std::to_string(nonce) +
                                                ",\"ok\":false,\"error\":\"x\"}"};
            });
        }
        ASSERT_TRUE(tunnel_up("config", world.context())) << answers;
        const auto conf = path_display_text(world.fallback_config());
        EXPECT_EQ(world.calls(),
                  (Calls{query_helper, query_tunnel,
                         powershell(elevated(wireguard, " -ArgumentList '/uninstalltunnelservice','tolmar'")),
                         powershell(elevated(wireguard, " -ArgumentList '/installtunnelservice','" + conf + "'"))}))
            << answers;
    }
}

// The uninstall succeeds and the install fails: its stderr, without the trailing line break,
// becomes the error message.
TEST(TunnelUp, the_fallback_install_failure_is_the_outcome) {
    FakeWorld world;
    world.install_wireguard();
    world.services("", true);
    world.rules("powershell", json::array({{{"when", "/uninstalltunnelservice"}, {"exit", 0}},
                                           {{"exit", 1}, {"stderr", "Access denied.\r\n"}}}));
    auto result = tunnel_up("config", world.context());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_message(), "tunnel error: elevated command failed: Access denied.");
    EXPECT_EQ(world.calls_of("powershell").size(), 2u);
    // The configuration stays for the next try.
    EXPECT_EQ(testing::read_file(world.user_folder() / "tolmar.conf"), "config");
    EXPECT_EQ(testing::read_file(world.fallback_config()), "config");
}

// A missing WireGuard executable fails before any elevated run.
TEST(TunnelUp, without_wireguard) {
    FakeWorld world;
    world.services("", true);
    auto result = tunnel_up("config", world.context());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), AppError::tunnel("WireGuard executable not found"));
    EXPECT_TRUE(world.calls_of("powershell").empty());
}

// The request and the configuration go into this user's own folder and stay there; nothing is written into
// the data folder itself.
TEST(TunnelUp, writes_its_files_into_the_users_own_folder) {
    FakeWorld world;
    world.services("RUNNING", false);
    world.install_helper();
    fs::create_directories(world.data_folder());
    FakeHelper helper(world.data_folder(), FakeHelper::ok);
    ASSERT_TRUE(tunnel_up("config", world.context()));
    ASSERT_EQ(helper.requests().size(), 1u);
    // command.json still holds the exact text the helper took.
    EXPECT_EQ(testing::read_file(world.user_folder() / "command.json"), helper.requests().front());
    EXPECT_EQ(testing::read_file(world.user_folder() / "tolmar.conf"), "config");
    // None of the three files is put directly into the shared data folder.
    for (const char* name : {"command.json", "tolmar.conf", "result.json"}) {
        EXPECT_FALSE(fs::exists(world.data_folder() / name)) << name;
    }
}

// The elevated fallback installs only a configuration that is still a plain file of this user's once the
// removal's prompt is answered: whatever stands at its path then keeps the install from starting.
TEST(TunnelUp, the_fallback_checks_its_configuration_right_before_the_install) {
    FakeWorld world;
    world.install_wireguard();
    world.services("", true);
    // The test writes the file "answered" only after it has swapped the configuration, so the swap
    // happens while the uninstall prompt still stands.
    world.rules("powershell", json::array({{{"when", "/uninstalltunnelservice"}, {"wait_for_file", "answered"}},
                                           {{"exit", 0}}}));
    const auto conf = world.fallback_config();
    // Run on another thread so the test can act while the uninstall run is under way.
    auto up = std::async(std::launch::async, [&] { return tunnel_up("config", world.context()); });
    // Once the uninstall has started, the configuration is already written.
    ASSERT_TRUE(test::wait_for([&] { return world.calls_of("powershell").size() == 1; }));
    EXPECT_EQ(testing::read_file(conf), "config");
    // Replaced while the prompt stands.
    fs::remove(conf);
    fs::create_directory(conf);
    testing::write_file(world.tools_dir() / "answered", "");
    auto result = up.get();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().detail().starts_with("write config: ")) << result.error().detail();
    // Only the uninstall ran.
    EXPECT_EQ(world.calls_of("powershell").size(), 1u) << "the install started";
}

// With nothing recorded and no tunnel service there is nothing to do; a leftover tunnel service is
// taken down through a helper that answers. Recorded with neither a helper nor a tunnel service is
// Done with no elevated run. A stopped or silent helper with a tunnel service leads to exactly one
// elevated uninstall.
TEST(TakeDown, branches) {
    struct Case {
        const char* name;
        bool recorded;
        std::string helper_state;
        bool tunnel_installed;
        bool helper_answers;
        TakeDown outcome;
        std::vector<std::string> helper_actions;
        std::size_t elevated_runs;
    };
    const Case cases[] = {
        {"nothing to do", false, "RUNNING", false, true, TakeDown::NothingToDo, {}, 0},
        {"leftover tunnel through the helper", false, "RUNNING", true, true, TakeDown::Done, {"down"}, 0},
        {"recorded, no helper, no tunnel service", true, "", false, false, TakeDown::Done, {}, 0},
        {"recorded, helper stopped, tunnel service", true, "STOPPED", true, false, TakeDown::Done, {}, 1},
        {"helper silent, tunnel service", true, "RUNNING", true, false, TakeDown::Done, {}, 1},
    };
    for (const auto& c : cases) {
        FakeWorld world;
        world.install_wireguard();
        world.services(c.helper_state, c.tunnel_installed);
        fs::create_directories(world.data_folder());
        std::optional<FakeHelper> helper;
        if (c.helper_answers) {
            helper.emplace(world.data_folder(), FakeHelper::ok);
        }
        auto outcome = take_down(c.recorded, world.context());
        ASSERT_TRUE(outcome) << c.name << ": " << outcome.error().to_message();
        EXPECT_EQ(*outcome, c.outcome) << c.name;
        // Helper actions are checked only when a FakeHelper runs.
        if (helper) {
            EXPECT_EQ(helper->actions(), c.helper_actions) << c.name;
        }
        const auto elevated_runs = world.calls_of("powershell");
        ASSERT_EQ(elevated_runs.size(), c.elevated_runs) << c.name;
        if (!elevated_runs.empty()) {
            // The one elevated run must be the uninstall of the tolmar tunnel service.
            EXPECT_NE(elevated_runs[0].back().find("-ArgumentList '/uninstalltunnelservice','tolmar'"),
                      std::string::npos)
                << c.name;
        }
    }
}

TEST(TakeDown, the_elevated_removal_failure_is_the_outcome_and_needs_no_data_folder) {
    FakeWorld world;
    world.install_wireguard();
    world.services("RUNNING", true);
    world.rules("powershell", json::array({{{"exit", 1}}}));
    auto outcome = take_down(true, world.context()); // no data folder: the helper request fails at once
    ASSERT_FALSE(outcome);
    // Exit 1 with no stderr gives the generic text after "elevated command failed: ".
    EXPECT_EQ(outcome.error(), AppError::tunnel("elevated command failed: elevation cancelled or the command failed"));
    EXPECT_FALSE(fs::exists(world.data_folder()));
}

} // namespace
} // namespace tolmar
