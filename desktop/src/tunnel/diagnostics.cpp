/*
 * Gathers the program's path, the resource folder, the helper and WireGuard lookups and two `sc`
 * queries first, then formats them. A missing value shows as a placeholder instead of failing.
 */
#include "tunnel/diagnostics.h"

#include "platform/system.h"
#include "tunnel/program_search.h"
#include "tunnel/tool_calls.h"

namespace tolmar {

std::string vpn_diagnostics(const TunnelContext& context) {
    const auto exe = current_exe_path();
    const auto resource_dir = context.resource_dir->get();
    const auto helper = find_helper_exe(context.candidates());
    const auto wireguard = find_wireguard_exe(context.candidates());
    // Whether the helper service exists in any state: not the running test the bring-up uses.
    const bool helper_service = helper_service_installed(context);
    const bool tunnel_service = tunnel_service_installed(context);

    std::string report;
    // When no value is available, "<unknown>" marks an unreadable program path, "<not set>" an
    // empty RESOURCE_DIR, and "NOT FOUND" a failed program search.
    report += "exe: " + (exe ? path_text(*exe) : std::string("<unknown>")) + "\n";
    report += "resource_dir: " + (resource_dir ? path_text(*resource_dir) : std::string("<not set>")) + "\n";
    report += "helper: " + (helper ? path_text(*helper) : std::string("NOT FOUND")) + "\n";
    report += "wireguard: " + (wireguard ? path_text(*wireguard) : std::string("NOT FOUND")) + "\n";
    report += std::string("helper_service (TolmarHelper): ") + (helper_service ? "true" : "false") + "\n";
    // The last line gets no "\n", which is why the report has no final line feed.
    report += std::string("tunnel_service (WireGuardTunnel$tolmar): ") + (tunnel_service ? "true" : "false");
    return report;
}

} // namespace tolmar
