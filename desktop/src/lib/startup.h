// Start-up of the desktop program: what it registers with the shell, in which order, and the setup hook that
// runs once the event loop is up.
#pragma once

#include <memory>

#include "commands/vpn_flag.h"
#include "shell/app_handle.h"

namespace tolmar {

// Runs start-up and then the event loop on the calling (main) thread; ends the process when the loop ends
// (with its exit code) or when start-up fails (writing the failure to standard error, with a failure status).
[[noreturn]] void start_application(int argc, char** argv);

// The setup hook, on the event-loop thread: records the resource folder, builds the tray, places, shows and
// focuses the window `main` (when it exists) and starts the tray animation thread, which `app` then owns. Fails
// when the tray cannot be built; ends the process when the animation thread cannot be started.
[[nodiscard]] shell::Outcome<void> setup_tray_and_window(shell::AppHandle& app, const std::shared_ptr<VpnFlag>& flag);

// The environment variable that names a script file to inject into the page, for end-to-end tests only: read
// only by a build configured with TOLMAR_TEST_HOOKS.
inline constexpr char test_page_script_variable[] = "TOLMAR_TEST_PAGE_SCRIPT";
// Set to 1, answers in result.json written by this program's own user count as the helper service's; read only
// by a build configured with TOLMAR_TEST_HOOKS.
inline constexpr char test_own_answers_variable[] = "TOLMAR_TEST_OWN_ANSWERS";

} // namespace tolmar
