#include "lib/startup.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "commands/app_state.h"
#include "lib/app_context.h"
#include "lib/dispatcher.h"
#include "lib/tray.h"
#include "lib/window.h"
#include "platform/system.h"
#include "shell/application.h"
#include "shell/thread.h"
#include "tunnel/program_search.h"

namespace tolmar {

namespace {

constexpr std::size_t context_thread_stack = 8 * 1024 * 1024;

[[noreturn]] void fail_start(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::_Exit(1);
}

} // namespace

shell::Outcome<void> setup_tray_and_window(shell::AppHandle& app, const std::shared_ptr<VpnFlag>& flag) {
    if (auto folder = app.resource_dir()) {
        RESOURCE_DIR.set(*folder);
    }
    if (auto tray = build_tray(app); !tray) {
        return tray;
    }
    if (auto* window = app.get_window(main_window_label)) {
        reveal_main_window(*window);
    }
    // The application owns the thread: it stops and joins it before it goes, so the thread never uses an
    // application that is gone. The running program's application lives until the process ends.
    auto stop = std::make_shared<shell::StopSignal>();
    auto animation = shell::spawn_thread(0, [&app, flag, stop] { tray_animation_thread(app, flag, stop); });
    if (!animation) {
        fail_start("failed to spawn thread: " + animation.error());
    }
    app.adopt_thread(std::move(*animation), [stop] { stop->request(); });
    return {};
}

void start_application(int argc, char** argv) {
    auto flag = std::make_shared<VpnFlag>();
    auto builder = shell::Builder::default_builder();
    builder.single_instance(on_second_instance);
    auto state = std::make_shared<AppState>(AppState::create());
#ifdef TOLMAR_TEST_HOOKS
    // Test builds only: where the helper service runs as the user who runs the tests (Wine's service
    // manager does so), its answers are files of that user.
    if (environment_variable(test_own_answers_variable) == "1") {
        TunnelContext tunnel;
        tunnel.accept_own_answers = true;
        state->tunnel = TunnelManager(std::move(tunnel));
    }
#endif
    builder.manage(std::move(state));
    builder.manage(flag);
    builder.invoke_handler(dispatch_command);
    builder.on_window_event(handle_window_event);
    builder.setup([flag](shell::AppHandle& app) { return setup_tray_and_window(app, flag); });
#ifdef TOLMAR_TEST_HOOKS
    // Test builds only: whoever sets the environment could otherwise run any command, deleting the stored
    // number among them, from script of their own in the page.
    if (auto script = environment_variable(test_page_script_variable); script && !script->empty()) {
        std::ifstream in(path_from_utf8(*script), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        builder.test_script(text.str());
    }
#endif

    AppContext context;
    auto context_thread =
        shell::spawn_thread(context_thread_stack, [&context] { context = create_app_context(embedded_page_assets()); });
    if (!context_thread) {
        fail_start("unable to create thread with 8MiB stack: " + context_thread.error());
    }
    context_thread->join();

    auto app = builder.build(std::move(context), argc, argv);
    if (!app) {
        fail_start("error while running TolmarVPN desktop: " + app.error());
    }
    int code = app->run();
    std::fflush(nullptr);
    std::_Exit(code);
}

} // namespace tolmar
