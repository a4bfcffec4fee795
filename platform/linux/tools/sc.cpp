// Stand-in of the Windows tool `sc`, for `sc query NAME` only: the service's lines in the Windows layout
// and exit code 0, or the "does not exist" message and exit code 1060.
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/service_control.h"

namespace {

// Maps the numeric state to the name sc prints; values outside 1 to 7 print UNKNOWN.
const char* state_name(std::uint32_t state) {
    switch (state) {
    case 1:
        return "STOPPED";
    case 2:
        return "START_PENDING";
    case 3:
        return "STOP_PENDING";
    case 4:
        return "RUNNING";
    case 5:
        return "CONTINUE_PENDING";
    case 6:
        return "PAUSE_PENDING";
    case 7:
        return "PAUSED";
    default:
        return "UNKNOWN";
    }
}

// Prints the failure in sc's layout and returns the code as the exit code; a Linux parent sees
// only code & 0xff. A missing service gets its own fixed text, which callers search for as "FAILED
// 1060".
int fail(const char* call, std::uint32_t code) {
    if (code == tolmar::error_service_does_not_exist) {
        std::printf("[SC] EnumQueryServicesStatus:OpenService FAILED 1060:\n\n"
                    "The specified service does not exist as an installed service.\n\n");
    } else {
        std::printf("[SC] %s FAILED %u:\n\n", call, static_cast<unsigned>(code));
    }
    return static_cast<int>(code);
}

} // namespace

// Accepts only "sc query NAME"; anything else prints the usage line and exits 1. The manager, the
// service and its status are opened in that order, and the first failure ends the program through
// fail, naming that step's call.
int main(int argc, char** argv) {
    if (argc != 3 || std::string_view(argv[1]) != "query") {
        std::fprintf(stderr, "usage: sc query NAME\n");
        return 1;
    }
    auto manager = tolmar::open_sc_manager(tolmar::sc_manager_connect);
    if (!manager) {
        return fail("OpenSCManager", manager.error().code);
    }
    auto service = tolmar::open_service(*manager, argv[2], tolmar::service_query_status);
    if (!service) {
        return fail("OpenService", service.error().code);
    }
    auto status = tolmar::query_service_status(*service);
    if (!status) {
        return fail("QueryServiceStatus", status.error().code);
    }
    // Each accepted-control bit picks one word of its pair. A service accepting stop and shutdown,
    // like the wireguard tunnel, prints (STOPPABLE, NOT_PAUSABLE, ACCEPTS_SHUTDOWN).
    const std::uint32_t accepted = status->controls_accepted;
    std::printf("\nSERVICE_NAME: %s \n", argv[2]);
    std::printf("        TYPE               : %x  WIN32_OWN_PROCESS  \n", static_cast<unsigned>(status->service_type));
    // Prints the state's number, two blanks, then its name. Callers match the whole line, such as
    // "STATE              : 4  RUNNING", so its spacing must stay as it is.
    std::printf("        STATE              : %u  %s \n", static_cast<unsigned>(status->current_state),
                state_name(status->current_state));
    std::printf("                                (%s, %s, %s)\n",
                (accepted & tolmar::service_accept_stop) != 0 ? "STOPPABLE" : "NOT_STOPPABLE",
                (accepted & tolmar::service_accept_pause_continue) != 0 ? "PAUSABLE" : "NOT_PAUSABLE",
                (accepted & tolmar::service_accept_shutdown) != 0 ? "ACCEPTS_SHUTDOWN" : "IGNORES_SHUTDOWN");
    std::printf("        WIN32_EXIT_CODE    : %u  (0x%x)\n", static_cast<unsigned>(status->win32_exit_code),
                static_cast<unsigned>(status->win32_exit_code));
    std::printf("        SERVICE_EXIT_CODE  : %u  (0x%x)\n", static_cast<unsigned>(status->service_specific_exit_code),
                static_cast<unsigned>(status->service_specific_exit_code));
    std::printf("        CHECKPOINT         : 0x%x\n", static_cast<unsigned>(status->check_point));
    std::printf("        WAIT_HINT          : 0x%x\n", static_cast<unsigned>(status->wait_hint));
    return 0;
}
