// The page's web process ending again and again under a display: each end loads the page anew, until one end
// too many within the recovery period ends the program with the recovery limit's text instead of a reload.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "platform/tests/support/environment.h"
#include "shell/application.h"
#include "shell/recovery_limit.h"
#include "shell/tests/watchdog.h"

namespace tolmar {
const shell::EmbeddedAssetTable& fixture_page_assets();
}

namespace tolmar::shell {
namespace {

AppContext fixture_context() {
    AppContext context;
    context.product_name = "Fixture";
    context.version = "0.0.1";
    std::random_device random;
    context.identifier = "test.tolmar.web-process." + std::to_string(::getpid()) + "." + std::to_string(random());
    WindowConfig window;
    window.label = "main";
    window.url = "index.html";
    window.title = "Fixture";
    window.width = 360;
    window.height = 600;
    window.visible = false;
    context.windows.push_back(window);
    context.content_security_policy = "default-src 'self'";
    context.assets = &fixture_page_assets();
    return context;
}

// The live web processes of this program (WebKit's own children; /proc's name is cut to 15 characters).
std::vector<pid_t> web_processes() {
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) {
            continue;
        }
        auto open = line.find('(');
        auto close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) {
            continue;
        }
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (line.substr(open + 1, close - open - 1) == "WebKitWebProces" && parent == ::getpid() && state != 'Z') {
            found.push_back(static_cast<pid_t>(std::stol(line.substr(0, open))));
        }
    }
    return found;
}

TEST(ShellWebProcess, ends_the_program_instead_of_reloading_after_too_many_failures) {
    std::mutex mutex;
    std::condition_variable changed;
    bool loop_ended = false;
    int loads = 0; // the page's first call, made once per load
    int kills = 0;
    auto built = Builder::default_builder()
                     .invoke_handler([&](AppHandle&, Invocation& call) {
                         if (call.command != "echo" || call.args.value("text", nlohmann::json()) != "hello") {
                             return false;
                         }
                         {
                             std::lock_guard lock(mutex);
                             ++loads;
                         }
                         changed.notify_all();
                         call.responder.resolve(R"("hello")");
                         return true;
                     })
                     .build(fixture_context());
    ASSERT_TRUE(built) << built.error();
    AppHandle& app = built->handle();

    // Once the page has loaded, kills its web process; one more time than the limit allows. A web process is
    // killed only once it has loaded the page: WebKit aborts on one that ends while it starts. Ends the loop
    // with 98 if the page does not load again within its bound, and with 99 if the program goes on after the
    // last kill.
    std::thread killer([&] {
        std::unique_lock lock(mutex);
        for (int round = 0; round <= static_cast<int>(RecoveryLimit::recoveries); ++round) {
            if (!changed.wait_for(lock, std::chrono::seconds(30), [&] { return loop_ended || loads > round; })) {
                app.request_exit(98);
                return;
            }
            if (loop_ended) {
                return;
            }
            auto processes = web_processes();
            if (processes.size() != 1) {
                app.request_exit(98);
                return;
            }
            ::kill(processes.front(), SIGKILL);
            ++kills;
        }
        if (!changed.wait_for(lock, std::chrono::seconds(30), [&] { return loop_ended; })) {
            app.request_exit(99);
        }
    });

    testing::internal::CaptureStderr();
    int code = built->run();
    std::string printed = testing::internal::GetCapturedStderr();
    {
        std::lock_guard lock(mutex);
        loop_ended = true;
    }
    changed.notify_all();
    killer.join();
    EXPECT_EQ(code, 1) << "99: the page was loaded again after one failure too many; 98: no new web process";
    EXPECT_EQ(kills, static_cast<int>(RecoveryLimit::recoveries) + 1);
    EXPECT_NE(printed.find(RecoveryLimit::text()), std::string::npos) << printed;
}

// The environment PID started with, one "NAME=value" each.
std::vector<std::string> environment_of(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::vector<std::string> entries;
    for (std::string entry; std::getline(file, entry, '\0');) {
        entries.push_back(entry);
    }
    return entries;
}

// The page's script runs in the engine's interpreter: its web process starts with the engine's compiler of
// scripts switched off, whatever the environment the program was started with said.
TEST(ShellWebProcess, starts_the_web_process_with_the_script_compiler_off) {
    test::ScopedVariable started_with("JSC_useBaselineJIT", "1");
    std::vector<pid_t> processes;
    std::vector<std::string> settings;
    auto built = Builder::default_builder()
                     .invoke_handler([&](AppHandle& app, Invocation& call) {
                         if (call.command != "echo") {
                             return false;
                         }
                         call.responder.resolve(R"("hello")");
                         processes = web_processes();
                         for (pid_t pid : processes) {
                             for (auto& entry : environment_of(pid)) {
                                 if (entry.rfind("JSC_useBaselineJIT=", 0) == 0) {
                                     settings.push_back(entry);
                                 }
                             }
                         }
                         app.request_exit(0);
                         return true;
                     })
                     .build(fixture_context());
    ASSERT_TRUE(built) << built.error();
    Watchdog watchdog(built->handle());
    int code = built->run();
    ASSERT_EQ(code, 0) << "99: the page made no call within 60 s";
    EXPECT_EQ(processes.size(), 1u);
    EXPECT_EQ(settings, std::vector<std::string>{"JSC_useBaselineJIT=0"});
}

} // namespace
} // namespace tolmar::shell
