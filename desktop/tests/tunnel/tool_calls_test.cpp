/*
 * Tests the calls the tunnel layer makes to outside tools, through a FakeWorld that records each
 * call and answers by rules. It covers PowerShell quoting, the elevated Start-Process script with
 * its outcomes and timeout, sc service queries and the parsing of adapter byte counters. Every
 * elevated run is one powershell -NoProfile -NonInteractive -Command call. Its script starts the
 * program with RunAs and exits with the program's exit code, so that code and the stderr text
 * decide the result.
 */
#include "tunnel/tool_calls.h"

#include <array>

#include <gtest/gtest.h>

#include "support/os_specific.h"
#include "tunnel_test_support.h"

namespace tolmar {
namespace {

using nlohmann::json;
using testing::Call;
using testing::FakeWorld;

// These are the fixed parts of every elevated script. The tests check only what comes between
// them: the quoted program path and the optional -ArgumentList.
const std::string script_head = "$ErrorActionPreference='Stop'; $p = Start-Process -FilePath '";
const std::string script_tail = " -Verb RunAs -WindowStyle Hidden -PassThru -Wait; exit $p.ExitCode";

TEST(ToolCalls, quoting_for_powershell) {
    // A single quote inside a PowerShell single-quoted string is written as two.
    EXPECT_EQ(escape_single_quotes("it's 'quoted'"), "it''s ''quoted''");
    EXPECT_EQ(escape_single_quotes(""), "");
    const std::array<std::string, 3> args{"/installtunnelservice", "C:\\it's\\tolmar.conf", ""};
    EXPECT_EQ(quote_powershell_args(args),
              (std::vector<std::string>{"'/installtunnelservice'", "'C:\\it''s\\tolmar.conf'", "''"}));
}

TEST(ToolCalls, elevated_script_template) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string argument_part;
    };
    // Arguments are single-quoted for PowerShell and joined with commas. One that is empty or
    // holds a blank is also wrapped in double quotes for the program's command line. In the last
    // case each inner double quote gets a backslash, the trailing backslash becomes two before the
    // closing double quote, and the single quote is doubled.
    const Case cases[] = {
        {"no arguments", {}, ""},
        {"one empty argument", {""}, " -ArgumentList '\"\"'"},
        {"repair", {"repair"}, " -ArgumentList 'repair'"},
        {"two arguments", {"/uninstalltunnelservice", "tolmar"}, " -ArgumentList '/uninstalltunnelservice','tolmar'"},
        {"a path with a blank",
         {"/installtunnelservice", "C:\\Program Data\\TolmarVPN\\tolmar.conf"},
         " -ArgumentList '/installtunnelservice','\"C:\\Program Data\\TolmarVPN\\tolmar.conf\"'"},
        {"a quote and trailing backslashes", {"it's \"x\"\\"}, " -ArgumentList '\"it''s \\\"x\\\"\\\\\"'"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(elevated_script("C:\\Apps\\tolmar-helper.exe", c.args),
                  script_head + "C:\\Apps\\tolmar-helper.exe'" + c.argument_part + script_tail)
            << c.name;
    }
    EXPECT_EQ(elevated_script("/srv/it's/wireguard", {}), script_head + "/srv/it''s/wireguard'" + script_tail);
    // A path that is not Unicode is shown with the replacement character where the bad unit was.
    EXPECT_EQ(elevated_script(test::path_not_unicode("/srv/bad", "/wireguard"), {}),
              script_head + "/srv/bad\xef\xbf\xbd/wireguard'" + script_tail);
}

TEST(ToolCalls, run_elevated_outcomes) {
    struct Case {
        const char* name;
        json answer;
        std::optional<std::string> error; // none: success
    };
    // Exit 0 succeeds whatever the outputs. Otherwise stderr is trimmed at both ends with inner
    // line breaks kept, and bytes that are not UTF-8 are replaced. A blank or missing stderr gives
    // a fixed message.
    const Case cases[] = {
        {"exit 0 ignores the outputs", {{"exit", 0}, {"stderr", "warning"}, {"stdout", "x"}}, std::nullopt},
        {"blank stderr",
         {{"exit", 1}, {"stderr", " \r\n\t \n"}},
         "elevated command failed: elevation cancelled or the command failed"},
        {"no stderr", {{"exit", 5}}, "elevated command failed: elevation cancelled or the command failed"},
        {"stderr trimmed, lines kept",
         {{"exit", 1}, {"stderr", "\n  The operation was canceled.\nAt line:1\n\n"}},
         "elevated command failed: The operation was canceled.\nAt line:1"},
        {"invalid utf-8 replaced",
         {{"exit", 1}, {"stderr", "bad "}, {"stderr_hex", "ff"}},
         "elevated command failed: bad \xef\xbf\xbd"},
    };
    for (const auto& c : cases) {
        FakeWorld world;
        world.rules("powershell", json::array({c.answer}));
        auto result = run_elevated("/opt/app/tolmar-helper", std::array<std::string, 1>{"repair"}, world.context());
        if (c.error) {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error(), AppError::tunnel(*c.error)) << c.name;
        } else {
            EXPECT_TRUE(result) << c.name;
        }
        // Every case makes the same single call; the one argument repair needs no double quotes.
        EXPECT_EQ(world.calls(),
                  (std::vector<Call>{{"powershell", "-NoProfile", "-NonInteractive", "-Command",
                                      script_head + "/opt/app/tolmar-helper' -ArgumentList 'repair'" + script_tail}}))
            << c.name;
    }
}

TEST(ToolCalls, an_elevated_run_that_does_not_end_is_given_up) {
    // Five minutes leave a person time to answer the prompt.
    EXPECT_EQ(TunnelTiming{}.elevated_run_timeout, std::chrono::minutes(5));
    FakeWorld world;
    // The fake waits far longer than the bound for a file nobody makes, then would answer success.
    world.rules("powershell", json::array({{{"wait_for_file", "never"}}}));
    world.context().timing.elevated_run_timeout = std::chrono::milliseconds(300);
    auto result =
        run_elevated("/opt/app/wireguard", std::array<std::string, 1>{"/installtunnelservice"}, world.context());
    ASSERT_FALSE(result);
    // The error names five minutes even though the bound here is 300 ms, so the text does not
    // follow the configured timeout.
    EXPECT_EQ(result.error(), AppError::tunnel("elevated command did not finish within 5 minutes"));
}

TEST(ToolCalls, run_elevated_without_powershell) {
    FakeWorld world;
    world.context().powershell = world.root() / "missing" / "powershell";
    auto result = run_elevated("/opt/app/x", {}, world.context());
    ASSERT_FALSE(result);
    // A missing PowerShell fails at spawning, with the system's missing-program text.
    EXPECT_EQ(result.error().detail(), "spawn powershell: " + test::os_error_text(test::OsFailure::missing_program));
}

TEST(ToolCalls, a_program_in_a_folder_with_a_quote_runs_with_its_arguments) {
    FakeWorld world;
    // The fake PowerShell reads the script back and starts the program, as Start-Process would.
    world.rules("powershell", json::array({{{"run", true}}}));
    world.rules("wireguard", json::array({{{"exit", 0}}}));
    const auto wireguard = world.install_program(world.resource_dir() / "it's", "wireguard");
    const std::array<std::string, 3> args{"/installtunnelservice", "C:\\it's here\\tolmar.conf", ""};
    ASSERT_TRUE(run_elevated(wireguard, args, world.context()));
    const auto calls = world.calls();
    // There is one call for PowerShell and one for the program it started.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_NE(calls[0].back().find("-FilePath '" + escape_single_quotes(path_display_text(wireguard)) + "'"),
              std::string::npos)
        << calls[0].back();
    // The arguments reach the program unchanged, including the empty one and the path with a quote
    // and a blank.
    EXPECT_EQ(calls[1], (Call{"wireguard", "/installtunnelservice", "C:\\it's here\\tolmar.conf", ""}));
}

TEST(ToolCalls, the_program_exit_code_decides_through_powershell) {
    FakeWorld world;
    world.rules("powershell", json::array({{{"run", true}}}));
    world.rules("wireguard", json::array({{{"exit", 3}, {"stderr", "install failed\n"}}}));
    world.install_wireguard();
    auto result =
        run_wireguard_elevated(std::array<std::string, 2>{"/uninstalltunnelservice", "tolmar"}, world.context());
    ASSERT_FALSE(result);
    // The program's exit code 3 passes through PowerShell, and its trimmed stderr becomes the
    // message.
    EXPECT_EQ(result.error().detail(), "elevated command failed: install failed");
    EXPECT_EQ(world.calls_of("wireguard"), (std::vector<Call>{{"wireguard", "/uninstalltunnelservice", "tolmar"}}));
}

TEST(ToolCalls, run_wireguard_elevated_without_wireguard) {
    FakeWorld world;
    auto result =
        run_wireguard_elevated(std::array<std::string, 2>{"/uninstalltunnelservice", "tolmar"}, world.context());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), AppError::tunnel("WireGuard executable not found"));
    // Without a WireGuard program nothing is spawned.
    EXPECT_TRUE(world.calls().empty());
}

TEST(ToolCalls, service_queries) {
    struct Case {
        const char* name;
        json helper_answer;
        bool running;
        bool installed;
    };
    // Running means the exact upper-case RUNNING appears on stdout, whatever the exit code, while
    // installed means sc exited 0. Text only on stderr, or in lower case, does not count as
    // running.
    const Case cases[] = {
        {"running", {{"stdout", "        STATE              : 4  RUNNING\n"}}, true, true},
        {"stopped", {{"stdout", "        STATE              : 1  STOPPED\n"}}, false, true},
        {"running text with a failing exit", {{"stdout", "RUNNING"}, {"exit", 2}}, true, false},
        {"running only on stderr", {{"stderr", "RUNNING"}}, false, true},
        {"lower case", {{"stdout", "running"}}, false, true},
        {"no such service",
         {{"stdout", "[SC] EnumQueryServicesStatus:OpenService FAILED 1060:"}, {"exit", 1060}},
         false,
         false},
    };
    for (const auto& c : cases) {
        FakeWorld world;
        json rule = c.helper_answer;
        rule["when"] = "TolmarHelper";
        world.rules("sc", json::array({rule}));
        EXPECT_EQ(helper_service_running(world.context()), c.running) << c.name;
        EXPECT_EQ(helper_service_installed(world.context()), c.installed) << c.name;
        EXPECT_EQ(world.calls_of("sc").front(), (Call{"sc", "query", "TolmarHelper"})) << c.name;
    }

    FakeWorld world;
    // The second argument of services decides tunnel_service_installed, and the tunnel query uses
    // the WireGuardTunnel$tolmar name.
    world.services("", true);
    EXPECT_TRUE(tunnel_service_installed(world.context()));
    world.services("RUNNING", false);
    EXPECT_FALSE(tunnel_service_installed(world.context()));
    EXPECT_EQ(world.calls_of("sc").back(), (Call{"sc", "query", "WireGuardTunnel$tolmar"}));

    // Without sc every query reads false.
    world.context().sc = world.root() / "missing" / "sc";
    EXPECT_FALSE(helper_service_running(world.context()));
    EXPECT_FALSE(helper_service_installed(world.context()));
    EXPECT_FALSE(tunnel_service_installed(world.context()));
}

TEST(AdapterStats, parsing) {
    struct Case {
        const char* output;
        std::optional<TunnelStats> expected;
    };
    // The first two tokens, split by any whitespace including a no-break space, must be ASCII
    // decimal numbers that fit in 64 bits, each with at most one leading plus. Later tokens are
    // ignored, and fewer than two tokens gives nullopt.
    const Case cases[] = {
        {"123 456\n", TunnelStats{123, 456}},
        {"  123\t\t456\r\n", TunnelStats{123, 456}},
        {"123\n456", TunnelStats{123, 456}},
        {"1 2 3", TunnelStats{1, 2}},
        {"1 2 junk", TunnelStats{1, 2}},
        {"+5 +7", TunnelStats{5, 7}},
        {"0 18446744073709551615", TunnelStats{0, 18446744073709551615ull}},
        {"123", std::nullopt},
        {"", std::nullopt},
        {" \n ", std::nullopt},
        {"-1 5", std::nullopt},
        {"5 18446744073709551616", std::nullopt},
        {"++5 7", std::nullopt},
        {"+ 7", std::nullopt},
        {"1,5 7", std::nullopt},
        {"12a 7", std::nullopt},
        {"\xef\xbc\x91 2", std::nullopt}, // a fullwidth digit is no ASCII digit
        {"12\xc2\xa0"
         "34",
         TunnelStats{12, 34}}, // no-break space separates
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_adapter_stats(c.output), c.expected) << '"' << c.output << '"';
    }
}

TEST(AdapterStats, reads_the_counters_through_powershell) {
    FakeWorld world;
    world.rules("powershell", json::array({{{"stdout", "123 456\r\n"}, {"exit", 1}, {"stderr", "ignored"}}}));
    // The counters are read from stdout even with exit 1 and output on stderr, and the adapter
    // name is single-quoted with its own quote doubled.
    EXPECT_EQ(read_adapter_stats("it's", world.context()), (TunnelStats{123, 456}));
    EXPECT_EQ(world.calls(),
              (std::vector<Call>{{"powershell", "-NoProfile", "-NonInteractive", "-Command",
                                  "$s = Get-NetAdapterStatistics -Name 'it''s' -ErrorAction SilentlyContinue; if ($s) "
                                  "{ Write-Output ($s.ReceivedBytes.ToString() + ' ' + $s.SentBytes.ToString()) }"}}));

    world.rules("powershell", json::array({{{"stdout", ""}}}));
    // Empty output, which the script gives when no adapter statistics are found, and a missing
    // PowerShell both give nullopt.
    EXPECT_EQ(read_adapter_stats("tolmar", world.context()), std::nullopt);
    world.context().powershell = world.root() / "missing" / "powershell";
    EXPECT_EQ(read_adapter_stats("tolmar", world.context()), std::nullopt);
}

} // namespace
} // namespace tolmar
