// The real shell under a display: the window, the page served from the embedded files, the bridge both ways.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "shell/application.h"
#include "shell/tests/watchdog.h"

namespace tolmar {
// The fixture page's embedded files, handed to the shell through context.assets.
const shell::EmbeddedAssetTable& fixture_page_assets();
}

namespace tolmar::shell {
namespace {

// The process id and a random number give each run its own identifier. The window is hidden,
// undecorated and kept off the taskbar, and its 360 by 600 size is what the geometry test reads
// back.
AppContext fixture_context() {
    AppContext context;
    context.product_name = "Fixture";
    context.version = "0.0.1";
    std::random_device random;
    context.identifier = "test.tolmar.window." + std::to_string(::getpid()) + "." + std::to_string(random());
    WindowConfig window;
    window.label = "main";
    window.url = "index.html";
    window.title = "Fixture";
    window.width = 360;
    window.height = 600;
    window.visible = false;
    window.decorations = false;
    window.resizable = false;
    window.skip_taskbar = true;
    context.windows.push_back(window);
    // Scripts may come only from the page's own files, so the page's inline script never reports.
    // Styles may be inline, and images may be data URLs.
    context.content_security_policy =
        "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self'";
    context.assets = &fixture_page_assets();
    // The main window's capability, with core:default; under it the page's call to
    // plugin:window|close is refused.
    context.capabilities.push_back({"default", true, {"main"}, {"core:default"}});
    return context;
}

// Answers as the native side writes them; the page must receive each one member for member in this order.
struct NativeAnswer {
    // True: the call is resolved with json; false: it is rejected with json.
    bool resolve;
    const char* json;
};
// The texts vary key order, escapes, non-ASCII names, nesting, a bare string and null, and three
// rejections repeat. The check below compares each text as a string, so any change of key order or
// escaping fails it.
constexpr std::array native_answers{
    NativeAnswer{false, R"({"code":"invalid_credentials","message":"invalid account number or account not found"})"},
    NativeAnswer{false, R"({"code":"invalid_credentials","message":"invalid account number or account not found"})"},
    NativeAnswer{false, R"({"code":"invalid_credentials","message":"invalid account number or account not found"})"},
    NativeAnswer{false, R"({"message":"written the other way round","code":"service_error"})"},
    NativeAnswer{true,
                 R"({"account_id":"acc-1","valid_until":"2030-01-01T00:00:00Z","active":true,"last_payment_at":null})"},
    NativeAnswer{
        true,
        R"({"connected":true,"server_id":"se-sto","server_name":"Stockholm","assigned_ip":"10.0.0.2","kill_switch":true})"},
    NativeAnswer{true, R"([{"id":"se-sto","name":"Stockholm","country_code":"SE","city":"Stockholm","tor":false},)"
                       R"({"tor":true,"city":"Zürich","country_code":"CH","name":"Zürich \"Tor\"\n","id":"ch-zrh"}])"},
    NativeAnswer{true, R"({"zeta":{"y":[1,{"b":null,"a":-0.5}],"x":"\u0001\\"},"alpha":"last"})"},
    NativeAnswer{true, R"("diagnostics\nreport")"},
    NativeAnswer{true, "null"},
};

// The page runs its checks through these commands and sends the results in two report calls. The
// first makes the shell emit a ping event, and the second, carrying that event, ends the loop with
// 0.
TEST(ShellWindow, page_round_trips_through_the_bridge) {
    std::vector<nlohmann::json> reports;
    std::thread::id main_thread = std::this_thread::get_id();
    bool answered_off_main = false;
    auto built = Builder::default_builder()
                     .invoke_handler([&](AppHandle& app, Invocation& call) {
                         if (call.command == "echo") {
                             // A text argument that is missing or not a string is rejected with
                             // string_arg's message, which the page reports as bad_arg.
                             auto text = string_arg(call, "text");
                             if (!text) {
                                 call.responder.reject_text(text.error());
                                 return true;
                             }
                             // Answer from a worker thread: the shell carries it to the page.
                             auto responder = std::make_shared<Responder>(std::move(call.responder));
                             app.spawn_task([&answered_off_main, main_thread, responder, text = *text] {
                                 answered_off_main = std::this_thread::get_id() != main_thread;
                                 responder->resolve(nlohmann::json(text).dump());
                             });
                             return true;
                         }
                         if (call.command == "answer_count") {
                             call.responder.resolve(std::to_string(native_answers.size()));
                             return true;
                         }
                         if (call.command == "answer") {
                             // index defaults to 0, and at() throws for an index past the table.
                             auto index = call.args.value("index", std::size_t{0});
                             auto responder = std::make_shared<Responder>(std::move(call.responder));
                             app.spawn_task([responder, answer = native_answers.at(index)] {
                                 if (answer.resolve) {
                                     responder->resolve(answer.json);
                                 } else {
                                     responder->reject(answer.json);
                                 }
                             });
                             return true;
                         }
                         if (call.command == "fail") {
                             // The rejection is a JSON object, and the page reports it back as
                             // that same object.
                             call.responder.reject(R"({"code":"tunnel_error","message":"tunnel error: x"})");
                             return true;
                         }
                         if (call.command == "report") {
                             // what must be a string holding JSON text; value() throws if
                             // string_arg failed.
                             reports.push_back(nlohmann::json::parse(string_arg(call, "what").value()));
                             call.responder.resolve("null");
                             if (reports.size() == 1) {
                                 EXPECT_TRUE(app.emit("ping", R"({"n":1})"));
                             } else {
                                 app.request_exit(0);
                             }
                             return true;
                         }
                         // A command left unhandled reaches the page as an unknown command, as its
                         // no_such_command and test:report calls show.
                         return false;
                     })
                     .setup([](AppHandle& app) -> Outcome<void> {
                         // Windows are found by their label; an unknown label gives null.
                         EXPECT_NE(app.get_window("main"), nullptr);
                         EXPECT_EQ(app.get_window("other"), nullptr);
                         return {};
                     })
                     .build(fixture_context());
    ASSERT_TRUE(built) << built.error();
    Watchdog watchdog(built->handle());
    // Run returns 0 only after the second report; if the page stalls for 60 s, the watchdog ends
    // the loop with 99.
    ASSERT_EQ(built->run(), 0);
    ASSERT_EQ(reports.size(), 2u);
    const auto& seen = reports[0];
    EXPECT_EQ(seen["echo"], "hello");
    EXPECT_TRUE(answered_off_main);
    EXPECT_EQ(seen["unknown"], "unknown command `no_such_command`");
    EXPECT_EQ(seen["bad_arg"], "command `echo`: argument `text` must be a string");
    EXPECT_EQ(seen["shell_command"], "shell command `plugin:window|close` is not allowed");
    EXPECT_EQ(seen["failure"], nlohmann::json::parse(R"({"code":"tunnel_error","message":"tunnel error: x"})"));
    EXPECT_TRUE(seen["inline"].is_null()) << "the page's policy must refuse inline scripts";
    EXPECT_EQ(seen["test_hook"], "unknown command `test:report`") << "the test hook is off without a test script";
    // This id must equal the id carried by the reported ping event, as checked below.
    EXPECT_TRUE(seen["event_id"].is_number_unsigned());
    // Each burst must hold one entry per native answer, in index order, with the resolved or
    // rejected text identical to the native one. The index default of 99 makes a missing index
    // fail.
    for (const char* burst : {"answers", "concurrent"}) {
        ASSERT_EQ(seen[burst].size(), native_answers.size()) << burst;
        for (std::size_t i = 0; i < native_answers.size(); ++i) {
            const auto& got = seen[burst][i];
            EXPECT_EQ(got.value("index", std::size_t{99}), i) << burst;
            const char* key = native_answers[i].resolve ? "resolved" : "rejected";
            EXPECT_EQ(got.value(key, std::string("(missing)")), native_answers[i].json) << burst << " answer " << i;
        }
    }
    EXPECT_EQ(reports[1]["event"]["event"], "ping");
    EXPECT_EQ(reports[1]["event"]["id"], seen["event_id"]);
    EXPECT_EQ(reports[1]["event"]["payload"]["n"], 1);
}

// Checks are collected inside setup, which runs within the loop, and printed together after it.
// Exit 7 makes run return 7, which tells this exit apart from the watchdog's 99.
TEST(ShellWindow, window_is_hidden_until_shown_and_reports_its_geometry) {
    std::vector<std::string> failures;
    auto check = [&](bool ok, const std::string& what) {
        if (!ok) {
            failures.push_back(what);
        }
    };
    auto built =
        Builder::default_builder()
            .setup([&](AppHandle& app) -> Outcome<void> {
                Window* window = app.get_window("main");
                if (window == nullptr) {
                    return shell_error("no window");
                }
                check(window->is_visible() == Outcome<bool>(false), "hidden at first");
                auto monitor = window->current_monitor();
                check(monitor && *monitor && (*monitor)->size.width > 0, "monitor known");
                check(window->outer_size() == Outcome<PhysicalSize>(PhysicalSize{360, 600}), "size 360x600");
                check(window->set_position({100, 200}).has_value(), "move");
                check(window->show().has_value() && window->set_focus().has_value(), "show and focus");
                check(window->is_visible() == Outcome<bool>(true), "visible after show");
                check(window->hide().has_value() && window->is_visible() == Outcome<bool>(false), "hidden again");
                check(app.resource_dir().has_value(), "resource folder");
                check(app.request_exit(7), "exit posted");
                return {};
            })
            .build(fixture_context());
    ASSERT_TRUE(built) << built.error();
    Watchdog watchdog(built->handle());
    EXPECT_EQ(built->run(), 7);
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
    // After run has returned, the handle refuses both an exit request and work for the main
    // thread.
    EXPECT_FALSE(built->handle().request_exit(0)) << "no exit request once the loop has ended";
    EXPECT_FALSE(built->handle().run_on_main_thread([] {}));
}

// A setup that returns an error ends the loop with exit code 1.
TEST(ShellWindow, failing_setup_ends_the_loop_with_a_failure) {
    auto failing = [](AppHandle&) -> Outcome<void> { return shell_error("no tray"); };
    EXPECT_EQ(run_watched(Builder::default_builder().setup(failing), fixture_context()), 1);
}

TEST(ShellWindow, tray_icon_is_built_once_per_id) {
    auto setup = [](AppHandle& app) -> Outcome<void> {
        auto menu = Menu::with_items({MenuItem::create("quit", "Quit", true, std::nullopt).value()});
        // A 2 by 2 image needs 16 bytes: 4 pixels of 4 bytes each, all 0xff.
        Image image{2, 2, std::vector<std::uint8_t>(16, 0xff)};
        auto first = TrayIconBuilder("main")
                         .icon(TrayIconImage::from_image(image).value())
                         .tooltip("Fixture")
                         .menu(menu.value())
                         .build(app);
        EXPECT_TRUE(first);
        // A second tray with the id main is refused, while the first stays and still takes a new
        // icon.
        EXPECT_FALSE(TrayIconBuilder("main").build(app));
        EXPECT_NE(app.tray_by_id("main"), nullptr);
        EXPECT_TRUE(app.tray_by_id("main")->set_icon(TrayIconImage::from_image(image).value()));
        app.request_exit(0);
        return {};
    };
    EXPECT_EQ(run_watched(Builder::default_builder().setup(setup), fixture_context()), 0);
}

// An image the tray cannot draw (here its pixels are missing, which TrayIconImage::from_image would refuse) does not
// keep the icon from coming up: it comes without an image, and the next image set on it is drawn.
TEST(ShellWindow, tray_icon_comes_up_without_an_image_it_cannot_draw) {
    auto setup = [](AppHandle& app) -> Outcome<void> {
        TrayIconImage undrawable{Image{2, 2, {}}};
        auto tray = TrayIconBuilder("main").icon(undrawable).tooltip("Fixture").build(app);
        EXPECT_TRUE(tray) << (tray ? "" : tray.error());
        auto* icon = app.tray_by_id("main");
        EXPECT_NE(icon, nullptr);
        if (icon != nullptr) {
            EXPECT_FALSE(icon->set_icon(undrawable));
            Image image{2, 2, std::vector<std::uint8_t>(16, 0xff)};
            EXPECT_TRUE(icon->set_icon(TrayIconImage::from_image(image).value()));
        }
        // run_watched gives the loop's code, here 0, or -1 with a test failure if the shell cannot
        // be built.
        app.request_exit(0);
        return {};
    };
    EXPECT_EQ(run_watched(Builder::default_builder().setup(setup), fixture_context()), 0);
}

} // namespace
} // namespace tolmar::shell
