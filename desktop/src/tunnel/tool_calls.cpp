/*
 * Runs `sc` and PowerShell as hidden child processes with captured output, using the program paths
 * in TunnelContext, and interprets what they print or return. Service checks use `sc query`.
 * Elevated runs go through a generated Start-Process -Verb RunAs script. Adapter byte counters
 * come from Get-NetAdapterStatistics output. The quoting helpers build PowerShell single-quoted
 * literals. Each call starts its process once, with no retry.
 */
#include "tunnel/tool_calls.h"

#include <array>
#include <chrono>
#include <optional>

#include "common/text.h"
#include "platform/process.h"

namespace tolmar {
namespace {

// Every tool runs without a console window and with stdout and stderr captured. A timeout applies
// only when the caller passes one.
tl::expected<ProcessOutput, OsError> run_tool(const std::filesystem::path& program, std::span<const std::string> args,
                                              std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    ProcessOptions options;
    options.no_console_window = true;
    options.capture_output = true;
    options.timeout = timeout;
    return run_process(program, args, options);
}

tl::expected<ProcessOutput, OsError> sc_query(std::string_view service, const TunnelContext& context) {
    const std::array<std::string, 2> args{"query", std::string(service)};
    return run_tool(context.sc, args);
}

tl::expected<ProcessOutput, OsError> run_powershell(std::string script, const TunnelContext& context,
                                                    std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    // -NoProfile keeps the user's profile scripts out, and the whole script travels as the single
    // argument after -Command.
    const std::array<std::string, 4> args{"-NoProfile", "-NonInteractive", "-Command", std::move(script)};
    return run_tool(context.powershell, args, timeout);
}

bool is_white_space(char32_t c) {
    // These are exactly the code points of Unicode's White_Space property, so non-breaking and
    // ideographic spaces also separate pieces.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the code point at `text[i]` of valid UTF-8 and returns its length in bytes.
std::size_t decode(std::string_view text, std::size_t i, char32_t& c) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // The length comes from the lead byte and is clipped at the end of the text, so a cut-off
    // sequence never reads past it. For "é" (C3 A9), the length is 2 and c = 0xC3 & 0x1F = 0x03,
    // then (0x03 << 6) | 0x29 = 0xE9. ASCII takes the byte unmasked.
    std::size_t length = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
    length = std::min(length, text.size() - i);
    c = length == 1 ? byte : byte & (0x3F >> (length - 1));
    for (std::size_t k = 1; k < length; ++k) {
        c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    return length;
}

// The white-space separated pieces of valid UTF-8 text, at most `limit` of them.
std::vector<std::string_view> split_white_space(std::string_view text, std::size_t limit) {
    std::vector<std::string_view> pieces;
    std::size_t start = std::string_view::npos;
    std::size_t i = 0;
    // Stops once `limit` pieces are found. For "123 456 789" with limit 2, the loop ends after
    // pushing "456" and the rest is never scanned.
    while (i < text.size() && pieces.size() < limit) {
        char32_t c = 0;
        const std::size_t length = decode(text, i, c);
        if (is_white_space(c)) {
            if (start != std::string_view::npos) {
                pieces.push_back(text.substr(start, i - start));
                start = std::string_view::npos;
            }
        } else if (start == std::string_view::npos) {
            start = i;
        }
        i += length;
    }
    // Handles a last piece that has no white space after it, as in "123 456".
    if (start != std::string_view::npos && pieces.size() < limit) {
        pieces.push_back(text.substr(start));
    }
    return pieces;
}

} // namespace

bool helper_service_running(const TunnelContext& context) {
    auto output = sc_query(helper_service_name, context);
    // "Running" here means stdout contains RUNNING anywhere. When sc cannot be started at all, the
    // answer is false.
    return output && utf8_lossy(output->stdout_data).find("RUNNING") != std::string::npos;
}

bool helper_service_installed(const TunnelContext& context) {
    auto output = sc_query(helper_service_name, context);
    // Exit code 0 means sc knows the service in any state; a stopped service still counts as
    // installed.
    return output && output->exit_code == 0;
}

bool tunnel_service_installed(const TunnelContext& context) {
    auto output = sc_query(tunnel_service_name, context);
    return output && output->exit_code == 0;
}

// Doubling each quote makes "it's" into "it''s", which a PowerShell single-quoted literal reads
// back as one quote.
std::string escape_single_quotes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        out += c;
        if (c == '\'') {
            out += '\'';
        }
    }
    return out;
}

std::vector<std::string> quote_powershell_args(std::span<const std::string> args) {
    std::vector<std::string> out;
    out.reserve(args.size());
    for (const auto& arg : args) {
        out.push_back("'" + escape_single_quotes(arg) + "'");
    }
    return out;
}

std::string elevated_script(const std::filesystem::path& program, std::span<const std::string> args) {
    // Start-Process joins the elements of -ArgumentList with blanks into one command line, which the program
    // splits again: an element that holds a blank (a configuration path under "C:\Program Data", say) goes in
    // double quotes by the Windows command-line rules, inside its single-quoted literal.
    std::vector<std::string> elements;
    elements.reserve(args.size());
    for (const auto& arg : args) {
        elements.push_back(quote_command_line_argument(arg));
    }
    std::string joined;
    for (const auto& literal : quote_powershell_args(elements)) {
        if (!joined.empty()) {
            joined += ',';
        }
        joined += literal;
    }
    // An empty list gives no -ArgumentList; one empty argument still gives the literal ''.
    const std::string argument_part = joined.empty() ? std::string() : " -ArgumentList " + joined;
    // With $ErrorActionPreference set to Stop, a Start-Process error ends the script instead of
    // running on. -PassThru with -Wait lets the child's exit code become PowerShell's own.
    return "$ErrorActionPreference='Stop'; $p = Start-Process -FilePath '" + escape_single_quotes(path_text(program)) +
           "'" + argument_part + " -Verb RunAs -WindowStyle Hidden -PassThru -Wait; exit $p.ExitCode";
}

Result<void> run_elevated(const std::filesystem::path& program, std::span<const std::string> args,
                          const TunnelContext& context) {
    // Bounded, so that a program that never ends (one stuck on what it was given to read, say) cannot hold the
    // caller for good; the bound leaves a person time to answer the prompt.
    auto output = run_powershell(elevated_script(program, args), context, context.timing.elevated_run_timeout);
    if (!output) {
        return fail(AppError::tunnel("spawn powershell: " + output.error().text()));
    }
    // The timeout is checked before the exit code, because a run that was cut short has no
    // meaningful exit code.
    if (output->timed_out) {
        return fail(AppError::tunnel("elevated command did not finish within 5 minutes"));
    }
    if (output->exit_code == 0) {
        return {};
    }
    // A nonzero exit uses the trimmed stderr as the message. When stderr is empty, as it can be
    // with a declined prompt, the generic text stands in.
    const std::string stderr_text = utf8_lossy(output->stderr_data);
    std::string message(trim_unicode_whitespace(stderr_text));
    if (message.empty()) {
        message = "elevation cancelled or the command failed";
    }
    return fail(AppError::tunnel("elevated command failed: " + message));
}

Result<void> run_wireguard_elevated(std::span<const std::string> args, const TunnelContext& context) {
    // WireGuard is searched for again on every call.
    auto wireguard = find_wireguard_exe(context.candidates());
    if (!wireguard) {
        return fail(AppError::tunnel("WireGuard executable not found"));
    }
    return run_elevated(*wireguard, args, context);
}

std::optional<TunnelStats> parse_adapter_stats(std::string_view output) {
    // Only the first two pieces matter. "1024 2048\r\n" gives received 1024 and sent 2048, and the
    // trailing CR LF is just white space.
    const auto pieces = split_white_space(output, 2);
    if (pieces.size() < 2) {
        return std::nullopt;
    }
    auto received = parse_u64(pieces[0], true);
    auto sent = parse_u64(pieces[1], true);
    if (!received || !sent) {
        return std::nullopt;
    }
    return TunnelStats{*received, *sent};
}

std::optional<TunnelStats> read_adapter_stats(std::string_view adapter_name, const TunnelContext& context) {
    // The adapter name is escaped into a single-quoted literal. With SilentlyContinue and `if
    // ($s)`, a missing adapter prints nothing, which parses as none.
    std::string script = "$s = Get-NetAdapterStatistics -Name '" + escape_single_quotes(adapter_name) +
                         "' -ErrorAction SilentlyContinue; if ($s) { Write-Output ($s.ReceivedBytes.ToString() + ' ' "
                         "+ $s.SentBytes.ToString()) }";
    auto output = run_powershell(std::move(script), context);
    if (!output) {
        return std::nullopt;
    }
    // The exit code is not checked; only stdout decides the result.
    return parse_adapter_stats(utf8_lossy(output->stdout_data));
}

} // namespace tolmar
