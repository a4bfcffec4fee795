// The child processes the desktop program starts to learn about services, to run programs elevated and to
// read the tunnel adapter's counters: `sc` and `powershell`, with no console window, standard input empty and
// both outputs captured whole. Every call blocks the calling thread until its process has ended (an elevated
// run until the user has answered the prompt and the program has ended); calls from several threads run side
// by side. Nothing is cached.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "tunnel/tunnel_context.h"
#include "tunnel/tunnel_records.h"

namespace tolmar {

inline constexpr std::string_view helper_service_name = "TolmarHelper";
inline constexpr std::string_view tunnel_service_name = "WireGuardTunnel$tolmar";
inline constexpr std::string_view tunnel_name = "tolmar";

// `sc query TolmarHelper` printed "RUNNING"; false when sc cannot be started.
[[nodiscard]] bool helper_service_running(const TunnelContext& context = {});

// `sc query TolmarHelper` ended with exit code 0: the service exists, whatever its state.
[[nodiscard]] bool helper_service_installed(const TunnelContext& context = {});

// `sc query WireGuardTunnel$tolmar` ended with exit code 0: the tunnel service exists, whatever its state.
[[nodiscard]] bool tunnel_service_installed(const TunnelContext& context = {});

// Runs `program` with `args` elevated through PowerShell's Start-Process -Verb RunAs and waits for it, at most
// context.timing.elevated_run_timeout (5 minutes), then ends PowerShell. Fails with "spawn powershell: {os
// error}", "elevated command did not finish within 5 minutes" or "elevated command failed: {trimmed stderr}" (or
// "elevation cancelled or the command failed" when stderr holds only white space).
[[nodiscard]] Result<void> run_elevated(const std::filesystem::path& program, std::span<const std::string> args,
                                        const TunnelContext& context = {});

// The PowerShell script that run_elevated runs.
[[nodiscard]] std::string elevated_script(const std::filesystem::path& program, std::span<const std::string> args);

// run_elevated of the WireGuard program found now; "WireGuard executable not found" when there is none.
[[nodiscard]] Result<void> run_wireguard_elevated(std::span<const std::string> args, const TunnelContext& context = {});

// The adapter's received and sent byte counts, or none when PowerShell cannot be started or its output is not
// two unsigned 64-bit numbers.
[[nodiscard]] std::optional<TunnelStats> read_adapter_stats(std::string_view adapter_name,
                                                            const TunnelContext& context = {});

// The counters in `output`: its first two white-space separated pieces, each an unsigned 64-bit decimal number
// with an optional leading "+"; pieces after the second are ignored.
[[nodiscard]] std::optional<TunnelStats> parse_adapter_stats(std::string_view output);

// Doubles every single quote.
[[nodiscard]] std::string escape_single_quotes(std::string_view text);

// Each text as a PowerShell single-quoted literal, in the same order.
[[nodiscard]] std::vector<std::string> quote_powershell_args(std::span<const std::string> args);

} // namespace tolmar
