// Stand-in of Windows PowerShell for exactly the two scripts the desktop program builds:
//   $ErrorActionPreference='Stop'; $p = Start-Process -FilePath '<path>'[ -ArgumentList '<a>','<b>'...]
//       -Verb RunAs -WindowStyle Hidden -PassThru -Wait; exit $p.ExitCode
//     runs the program with its arguments (there is no elevation prompt here; TOLMAR_REFUSE_ELEVATION=1
//     answers as a refused prompt does) and exits with its exit code; as Start-Process does, the elements of
//     -ArgumentList are joined with blanks into one command line, which the program splits by the Windows
//     rules, so an element with a blank in it arrives whole only when it carries double quotes;
//   $s = Get-NetAdapterStatistics -Name '<name>' -ErrorAction SilentlyContinue; if ($s) { Write-Output (...) }
//     prints "<received> <sent>" from /sys/class/net/<name>/statistics (TOLMAR_NET_STATISTICS_DIR replaces
//     /sys/class/net), nothing for an unknown adapter.
// Anything else fails with a message on standard error and exit code 1.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "platform/linux/service_manager/command_line.h"
#include "platform/process.h"

namespace {

// Reads a single-quoted literal at the front of `text` ('' stands for one quote) and drops it from `text`.
std::optional<std::string> take_literal(std::string_view& text) {
    if (text.empty() || text.front() != '\'') {
        return std::nullopt;
    }
    std::string out;
    std::size_t i = 1;
    for (;;) {
        if (i >= text.size()) {
            return std::nullopt;
        }
        if (text[i] == '\'') {
            if (i + 1 < text.size() && text[i + 1] == '\'') {
                out += '\'';
                i += 2;
                continue;
            }
            text.remove_prefix(i + 1);
            return out;
        }
        out += text[i++];
    }
}

bool take(std::string_view& text, std::string_view prefix) {
    if (!text.starts_with(prefix)) {
        return false;
    }
    text.remove_prefix(prefix.size());
    return true;
}

int unsupported() {
    std::fputs("powershell: unsupported command\n", stderr);
    return 1;
}

int start_process(std::string_view rest) {
    auto program = take_literal(rest);
    if (!program) {
        return unsupported();
    }
    std::string command_line;
    if (take(rest, " -ArgumentList ")) {
        do {
            auto argument = take_literal(rest);
            if (!argument) {
                return unsupported();
            }
            // An empty element stays an empty argument.
            command_line += (command_line.empty() ? "" : " ") + (argument->empty() ? std::string("\"\"") : *argument);
        } while (take(rest, ","));
    }
    const std::vector<std::string> args = tolmar::split_command_line(command_line);
    if (rest != " -Verb RunAs -WindowStyle Hidden -PassThru -Wait; exit $p.ExitCode") {
        return unsupported();
    }
    const char* refuse = std::getenv("TOLMAR_REFUSE_ELEVATION");
    if (refuse != nullptr && std::string_view(refuse) == "1") {
        std::fputs("Start-Process : This command cannot be run due to the error: The operation was canceled by the "
                   "user.\n",
                   stderr);
        return 1;
    }
    tolmar::ProcessOptions options;
    options.capture_output = false; // the started program has a hidden window of its own
    auto result = tolmar::run_process(*program, args, options);
    if (!result) {
        std::fprintf(stderr, "Start-Process : This command cannot be run due to the error: %s.\n",
                     result.error().message.c_str());
        return 1;
    }
    return result->exit_code < 0 ? 1 : result->exit_code;
}

std::optional<std::string> read_counter(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        return std::nullopt;
    }
    std::stringstream text;
    text << in.rdbuf();
    std::string value(tolmar::trim_ascii_whitespace(text.str()));
    if (!tolmar::parse_u64(value)) {
        return std::nullopt;
    }
    return value;
}

int adapter_statistics(std::string_view rest) {
    auto name = take_literal(rest);
    if (!name || rest != " -ErrorAction SilentlyContinue; if ($s) { Write-Output ($s.ReceivedBytes.ToString() + ' ' "
                         "+ $s.SentBytes.ToString()) }") {
        return unsupported();
    }
    // A name is one folder entry, never a path.
    if (name->empty() || *name == "." || *name == ".." || name->find('/') != std::string::npos ||
        name->find('\0') != std::string::npos) {
        return 0;
    }
    const char* base = std::getenv("TOLMAR_NET_STATISTICS_DIR");
    const std::string dir =
        std::string(base != nullptr && *base != '\0' ? base : "/sys/class/net") + "/" + *name + "/statistics/";
    auto received = read_counter(dir + "rx_bytes");
    auto sent = read_counter(dir + "tx_bytes");
    if (received && sent) {
        std::printf("%s %s\n", received->c_str(), sent->c_str());
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5 || std::string_view(argv[1]) != "-NoProfile" || std::string_view(argv[2]) != "-NonInteractive" ||
        std::string_view(argv[3]) != "-Command") {
        return unsupported();
    }
    std::string_view script = argv[4];
    if (take(script, "$ErrorActionPreference='Stop'; $p = Start-Process -FilePath ")) {
        return start_process(script);
    }
    if (take(script, "$s = Get-NetAdapterStatistics -Name ")) {
        return adapter_statistics(script);
    }
    return unsupported();
}
