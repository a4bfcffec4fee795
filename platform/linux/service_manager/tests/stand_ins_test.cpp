// The sc, powershell and wireguard stand-ins as the desktop program and the helper call them.
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/linux/service_manager/tests/test_support.h"
#include "platform/process.h"

namespace tolmar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::wait_for;
using test::write_file;

// Fixture giving each test its own temporary folder with a services folder inside it. Members are
// destroyed in reverse order, so ServiceRoot stops and removes any services the test left behind
// before TempDir deletes the folder that holds them.
class StandIns : public ::testing::Test {
protected:
    ProcessOutput run(const std::string& tool, std::vector<std::string> args) {
        auto output = run_process(fs::path(test::stand_ins_dir()) / tool, args);
        EXPECT_TRUE(output.has_value()) << tool;
        return output.value_or(ProcessOutput{-2, "", ""});
    }
    ProcessOutput powershell(const std::string& script) {
        return run("powershell", {"-NoProfile", "-NonInteractive", "-Command", script});
    }
    static std::string quoted(std::string text) {
        std::string out = "'";
        for (char c : text) {
            out += c == '\'' ? std::string("''") : std::string(1, c);
        }
        return out + "'";
    }
    static std::string start_process(const std::string& program, const std::string& argument_part) {
        return "$ErrorActionPreference='Stop'; $p = Start-Process -FilePath " + quoted(program) + argument_part +
               " -Verb RunAs -WindowStyle Hidden -PassThru -Wait; exit $p.ExitCode";
    }
    static std::string adapter_statistics(const std::string& name) {
        return "$s = Get-NetAdapterStatistics -Name " + quoted(name) +
               " -ErrorAction SilentlyContinue; if ($s) { Write-Output ($s.ReceivedBytes.ToString() + ' ' + "
               "$s.SentBytes.ToString()) }";
    }

    test::TempDir temp;
    test::ServiceRoot services{temp.path() / "services"};
};

TEST_F(StandIns, wireguard_installs_replaces_and_removes_the_tunnel_service) {
    const fs::path config = temp.path() / "tolmar.conf";
    // Has a [Peer] section but no [Interface] with a PrivateKey, so wireguard rejects it before
    // the service manager is touched.
    write_file(config, "[Peer]\nPublicKey = y\n");
    auto invalid = run("wireguard", {"/installtunnelservice", config.string()});
    EXPECT_EQ(invalid.exit_code, 1);
    EXPECT_NE(invalid.stderr_data, "");
    auto missing = run("wireguard", {"/installtunnelservice", (temp.path() / "none.conf").string()});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_NE(missing.stderr_data, "");
    // Neither failed install registered anything. sc exits with the Windows error code, and a
    // Linux exit status keeps only the low 8 bits, so 1060 & 0xff is 36.
    EXPECT_EQ(run("sc", {"query", "WireGuardTunnel$tolmar"}).exit_code, 1060 & 0xff);

    // Now valid; the stem tolmar yields the service name WireGuardTunnel$tolmar.
    write_file(config, "[Interface]\nPrivateKey = x\nAddress = 10.0.0.2/32\n\n[Peer]\nPublicKey = y\n");
    ASSERT_EQ(run("wireguard", {"/installtunnelservice", config.string()}).exit_code, 0);
    auto query = run("sc", {"query", "WireGuardTunnel$tolmar"});
    EXPECT_EQ(query.exit_code, 0);
    EXPECT_NE(query.stdout_data.find("SERVICE_NAME: WireGuardTunnel$tolmar"), std::string::npos) << query.stdout_data;
    EXPECT_NE(query.stdout_data.find("STATE              : 4  RUNNING"), std::string::npos) << query.stdout_data;
    // The service's folder under the services root is looked up by the lower-case name. A
    // different pid after reinstalling shows that the old process was replaced.
    const long first_pid = services.reported_pid("wireguardtunnel$tolmar");

    // Installing over a running tunnel replaces it.
    ASSERT_EQ(run("wireguard", {"/installtunnelservice", config.string()}).exit_code, 0);
    EXPECT_NE(services.reported_pid("wireguardtunnel$tolmar"), first_pid);
    EXPECT_NE(run("sc", {"query", "WireGuardTunnel$tolmar"}).stdout_data.find("RUNNING"), std::string::npos);

    ASSERT_EQ(run("wireguard", {"/uninstalltunnelservice", "tolmar"}).exit_code, 0);
    auto gone = run("sc", {"query", "WireGuardTunnel$tolmar"});
    EXPECT_EQ(gone.exit_code, 1060 & 0xff);
    EXPECT_NE(gone.stdout_data.find("FAILED 1060"), std::string::npos);
    // A second uninstall fails with uninstall's exact "is not installed" text, because the service
    // no longer exists.
    auto again = run("wireguard", {"/uninstalltunnelservice", "tolmar"});
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_EQ(again.stderr_data, "Tunnel service WireGuardTunnel$tolmar is not installed\n");
}

TEST_F(StandIns, wireguard_reads_only_a_regular_file_at_the_path_itself) {
    const std::string valid = "[Interface]\nPrivateKey = x\n";
    write_file(temp.path() / "real.conf", valid);
    fs::create_directories(temp.path() / "cases");
    const fs::path fifo = temp.path() / "cases" / "fifo" / "tolmar.conf";
    fs::create_directories(fifo.parent_path());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path link = temp.path() / "cases" / "link" / "tolmar.conf";
    fs::create_directories(link.parent_path());
    fs::create_symlink(temp.path() / "real.conf", link);
    const fs::path folder = temp.path() / "cases" / "folder" / "tolmar.conf";
    fs::create_directories(folder);
    const fs::path large = temp.path() / "cases" / "large" / "tolmar.conf";
    fs::create_directories(large.parent_path());
    // valid is 27 bytes, so 65510 '#' pad it to 65537 bytes, one over max_config_bytes; only the
    // size check can reject it.
    write_file(large, valid + std::string(64 * 1024 + 1 - valid.size(), '#'));

    struct Case {
        const char* name;
        fs::path path;
        const char* reason;
    };
    const Case cases[] = {
        {"a FIFO", fifo, "not a regular file"},
        {"a link to a valid configuration", link, "it is a link"},
        {"a folder", folder, "not a regular file"},
        {"one byte over 64 KiB", large, "larger than 64 KiB"},
    };
    // Each case must fail inside read_configuration with its own reason, reported through
    // install's "Unable to read configuration" message.
    for (const auto& c : cases) {
        // Bounded, so that an open that blocks on the FIFO fails here instead of holding the test.
        ProcessOptions options;
        options.timeout = 20s;
        // Calls run_process directly rather than run, so that the timeout can be passed.
        auto output = run_process(fs::path(test::stand_ins_dir()) / "wireguard",
                                  std::vector<std::string>{"/installtunnelservice", c.path.string()}, options);
        ASSERT_TRUE(output.has_value()) << c.name;
        EXPECT_FALSE(output->timed_out) << c.name;
        EXPECT_EQ(output->exit_code, 1) << c.name;
        EXPECT_EQ(output->stderr_data, "Unable to read configuration " + c.path.string() + ": " + c.reason + "\n")
            << c.name;
    }
    // None of the refused cases registered a service.
    EXPECT_EQ(run("sc", {"query", "WireGuardTunnel$tolmar"}).exit_code, 1060 & 0xff);

    // Exactly 64 KiB is a configuration.
    write_file(large, valid + std::string(64 * 1024 - valid.size(), '#'));
    // The file is now exactly 65536 bytes, which the > checks let through. Uninstalling afterwards
    // leaves nothing for the fixture to clean up.
    EXPECT_EQ(run("wireguard", {"/installtunnelservice", large.string()}).exit_code, 0);
    EXPECT_EQ(run("wireguard", {"/uninstalltunnelservice", "tolmar"}).exit_code, 0);
}

TEST_F(StandIns, powershell_runs_the_program_and_passes_its_exit_code_on) {
    const fs::path folder = temp.path() / "it's";
    fs::create_directories(folder);
    const fs::path script = folder / "tool";
    // The script writes each argument followed by | into a file named args beside itself, then
    // exits 3. This lets the test see both the argument list and the passed-on exit code.
    write_file(script, "#!/bin/sh\nprintf '%s|' \"$@\" > \"$(dirname \"$0\")/args\"\nexit 3\n");
    fs::permissions(script, fs::perms::owner_all);

    auto ran = powershell(start_process(script.string(), " -ArgumentList 'repair','it''s',''"));
    EXPECT_EQ(ran.exit_code, 3);
    EXPECT_EQ(test::read_file(folder / "args"), "repair|it's||");
    // Without -ArgumentList the program runs with no arguments, and its exit code still comes
    // through.
    EXPECT_EQ(powershell(start_process(script.string(), "")).exit_code, 3);

    auto missing = powershell(start_process((temp.path() / "missing").string(), ""));
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_NE(missing.stderr_data, "");

    ::setenv("TOLMAR_REFUSE_ELEVATION", "1", 1);
    auto refused = powershell(start_process(script.string(), " -ArgumentList 'repair'"));
    ::unsetenv("TOLMAR_REFUSE_ELEVATION");
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.stderr_data.find("canceled by the user"), std::string::npos);

    // Any script outside the two recognised forms is unsupported.
    auto other = powershell("Get-Service");
    EXPECT_EQ(other.exit_code, 1);
    EXPECT_NE(other.stderr_data, "");
}

TEST_F(StandIns, powershell_reads_adapter_counters) {
    const fs::path net = temp.path() / "net";
    fs::create_directories(net / "tolmar" / "statistics");
    write_file(net / "tolmar" / "statistics" / "rx_bytes", "123\n");
    write_file(net / "tolmar" / "statistics" / "tx_bytes", "456\n");
    // Decoy counters 1 and 2 sit one level above net. If ".." were treated as a path,
    // net/../statistics would reach them and print "1 2".
    fs::create_directories(temp.path() / "statistics");
    write_file(temp.path() / "statistics" / "rx_bytes", "1\n");
    write_file(temp.path() / "statistics" / "tx_bytes", "2\n");
    ::setenv("TOLMAR_NET_STATISTICS_DIR", net.c_str(), 1);

    auto known = powershell(adapter_statistics("tolmar"));
    EXPECT_EQ(known.exit_code, 0);
    // The counter files are trimmed of their newline and printed as "123 456".
    EXPECT_EQ(known.stdout_data, "123 456\n");
    // Unknown names, and names that are not a single folder entry, print nothing and still exit 0.
    for (const std::string name : {"other", "..", "../..", ""}) {
        auto unknown = powershell(adapter_statistics(name));
        EXPECT_EQ(unknown.exit_code, 0) << name;
        EXPECT_EQ(unknown.stdout_data, "") << name;
    }
    ::unsetenv("TOLMAR_NET_STATISTICS_DIR");
}

} // namespace
} // namespace tolmar
