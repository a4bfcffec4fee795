// tolmar-shell-baseline: the shell alone, with a small page of text and two commands that answer null, in the
// desktop program's window, placed the same way: `ping` at once on the event-loop thread and `ping_task` from a
// task of the shell's task pool, as the program answers its synchronous and its asynchronous commands.
// scripts/bench-desktop measures it beside the program, so the cost of the program's own code shows as a ratio.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "shell/application.h"

namespace tolmar {
const shell::EmbeddedAssetTable& baseline_page_assets();
}

int main(int argc, char** argv) {
    using namespace tolmar::shell;
    AppContext context;
    context.product_name = "Baseline";
    context.version = "0.0.0";
    context.identifier = "app.tolmarvpn.baseline";
    WindowConfig window;
    window.label = "main";
    window.url = "index.html";
    window.title = "Baseline";
    window.width = 360;
    window.height = 600;
    window.visible = false;
    window.decorations = false;
    window.resizable = false;
    window.skip_taskbar = true;
    context.windows.push_back(window);
    context.content_security_policy = "default-src 'self'";
    context.assets = &tolmar::baseline_page_assets();

    auto builder = Builder::default_builder();
    builder.invoke_handler([](AppHandle& app, Invocation& call) {
        if (call.command == "ping") {
            call.responder.resolve("null");
            return true;
        }
        if (call.command == "ping_task") {
            auto owned = std::make_shared<Invocation>(std::move(call));
            app.spawn_task([owned] { owned->responder.resolve("null"); });
            return true;
        }
        return false;
    });
    builder.setup([](AppHandle& app) -> Outcome<void> {
        if (Window* main = app.get_window("main")) {
            if (auto monitor = main->current_monitor(); monitor && *monitor) {
                const auto& m = **monitor;
                (void)main->set_position({m.position.x + static_cast<std::int32_t>(m.size.width) - 376,
                                          m.position.y + static_cast<std::int32_t>(m.size.height) - 664});
            }
            (void)main->show();
            (void)main->set_focus();
        }
        return {};
    });
    if (const char* script = std::getenv("TOLMAR_TEST_PAGE_SCRIPT"); script != nullptr && *script != '\0') {
        std::ifstream in(script, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        builder.test_script(text.str());
    }
    auto app = builder.build(std::move(context), argc, argv);
    if (!app) {
        std::fprintf(stderr, "baseline: %s\n", app.error().c_str());
        return 1;
    }
    return app->run();
}
