// Window placement, the window and tray handlers, the quit flow, the tray animation and the application
// context, against the fake shell.
#include <gtest/gtest.h>

#include <array>

#include "lib/app_context.h"
#include "lib/startup.h"
#include "lib/tray.h"
#include "lib/window.h"
#include "shell/embedded_assets.h"
#include "shell/testing/fake_app.h"
#include "platform/tests/support/wait_for.h"
#include "tunnel/program_search.h"

namespace tolmar {
namespace {

using shell::Monitor;
using shell::Outcome;
using shell::PhysicalPosition;
using shell::PhysicalSize;
using shell::testing::FakeApp;
using shell::testing::FakeWindow;
using namespace std::chrono_literals;

TEST(Placement, bottom_right_corner_of_the_monitor) {
    struct Case {
        const char* name;
        Monitor monitor;
        Outcome<PhysicalSize> size;
        PhysicalPosition expected;
    };
    // The position is the monitor's right and bottom edges minus the window size and a margin of
    // 16 px on the right and 64 px at the bottom: 1920 − 540 − 16 = 1364 and 1080 − 900 − 64 =
    // 116. An unreadable size falls back to 360 × 600, which gives 1544, 416. Results below zero
    // come out as 0.
    const std::array cases{
        Case{"larger window", {{0, 0}, {1920, 1080}, 1.0}, PhysicalSize{540, 900}, {1364, 116}},
        Case{"size unreadable", {{0, 0}, {1920, 1080}, 1.0}, shell::shell_error("no size"), {1544, 416}},
        Case{"monitor left of the primary", {{-1920, 0}, {1920, 1080}, 1.0}, PhysicalSize{360, 600}, {0, 416}},
        Case{"monitor smaller than the window", {{0, 0}, {300, 500}, 1.0}, PhysicalSize{360, 600}, {0, 0}},
        Case{"exactly filled", {{0, 0}, {376, 664}, 1.0}, PhysicalSize{360, 600}, {0, 0}},
        Case{"one pixel to spare", {{0, 0}, {377, 665}, 1.0}, PhysicalSize{360, 600}, {1, 1}},
        Case{"second monitor", {{1920, 0}, {2560, 1440}, 1.0}, PhysicalSize{720, 1200}, {3744, 176}},
    };
    for (const auto& c : cases) {
        FakeApp app;
        auto& window = app.add_window("main");
        window.monitor = std::optional<Monitor>(c.monitor);
        window.size = c.size;
        place_main_window(window);
        ASSERT_TRUE(window.position) << c.name;
        EXPECT_EQ(*window.position, c.expected) << c.name;
    }
}

// Whether the monitor is absent or its query fails, reveal skips the move but still shows and
// focuses the window.
TEST(Placement, no_monitor_no_move_but_reveal_still_shows) {
    for (auto monitor : {Outcome<std::optional<Monitor>>(std::nullopt),
                         Outcome<std::optional<Monitor>>(shell::shell_error("no monitor"))}) {
        FakeApp app;
        auto& window = app.add_window("main");
        window.monitor = monitor;
        reveal_main_window(window);
        EXPECT_EQ(window.calls, (std::vector<std::string>{"show", "focus"}));
    }
}

TEST(MainWindow, toggle_hides_a_visible_window_and_reveals_otherwise) {
    struct Case {
        const char* name;
        bool visible;
        bool fail_visibility;
        std::vector<std::string> calls;
    };
    // A window whose visibility cannot be read is treated as hidden and revealed. "move 1544 416"
    // is the 360 × 600 placement on the fake's 1920 × 1080 monitor worked out above.
    const std::array cases{
        Case{"visible", true, false, {"hide"}},
        Case{"hidden", false, false, {"move 1544 416", "show", "focus"}},
        Case{"unknown", true, true, {"move 1544 416", "show", "focus"}},
    };
    for (const auto& c : cases) {
        FakeApp app;
        auto& window = app.add_window("main");
        window.visible = c.visible;
        window.fail_visibility = c.fail_visibility;
        toggle_main_window(window);
        EXPECT_EQ(window.calls, c.calls) << c.name;
    }
}

TEST(MainWindow, failing_window_operations_do_not_stop_the_steps) {
    FakeApp app;
    auto& window = app.add_window("main");
    window.fail_operations = true;
    reveal_main_window(window);
    // The fake records every attempted call even when it fails, so all three steps appear although
    // each one errors.
    EXPECT_EQ(window.calls, (std::vector<std::string>{"move 1544 416", "show", "focus"}));
}

TEST(MainWindow, window_events) {
    FakeApp app;
    auto& window = app.add_window("main");
    window.visible = true;
    app.state().manage(std::make_shared<AppState>(AccountsClient("http://127.0.0.1:1"), RelayClient("")));

    shell::WindowEvent close(shell::WindowEventKind::CloseRequested);
    handle_window_event(window, close);
    // A close request is always prevented. With no tunnel in the state, the handler then asks the
    // app to exit with code 0 instead of letting the window close.
    EXPECT_TRUE(close.close_prevented());
    EXPECT_EQ(app.exit_requests, std::vector<int>{0}) << "no tunnel: the close ends the program";

    for (auto kind : {shell::WindowEventKind::Focused, shell::WindowEventKind::Moved, shell::WindowEventKind::Resized,
                      shell::WindowEventKind::ScaleFactorChanged, shell::WindowEventKind::Destroyed}) {
        shell::WindowEvent event(kind);
        handle_window_event(window, event);
    }
    // None of these event kinds touches the window. Only losing focus hides it, as the next lines
    // check.
    EXPECT_TRUE(window.calls.empty());
    shell::WindowEvent blur(shell::WindowEventKind::FocusLost);
    handle_window_event(window, blur);
    EXPECT_EQ(window.calls, std::vector<std::string>{"hide"});
}

TEST(MainWindow, second_instance_reveals_the_window_and_ignores_what_it_hands_over) {
    FakeApp app;
    auto& window = app.add_window("main");
    // The second launch's arguments and working directory are ignored; only the reveal happens.
    // With no main window, no exit is requested either.
    on_second_instance(app, {"--quit", "logout"}, "/elsewhere");
    EXPECT_EQ(window.calls, (std::vector<std::string>{"move 1544 416", "show", "focus"}));
    EXPECT_TRUE(app.exit_requests.empty());

    FakeApp without_window;
    on_second_instance(without_window, {}, "");
    EXPECT_TRUE(without_window.exit_requests.empty());
}

TEST(QuitFlow, asks_the_page_only_for_a_kill_switch_connection_with_a_window) {
    struct Case {
        const char* name;
        TunnelStatus status;
        bool window;
        bool asks;
    };
    // The two statuses differ only in their last field, the kill switch.
    const TunnelStatus kill_on{true, "se-1", "Sweden 1", "10.64.0.2/32", true};
    const TunnelStatus kill_off{true, "se-1", "Sweden 1", "10.64.0.2/32", false};
    const std::array cases{
        Case{"no connection", TunnelStatus{}, true, false},
        Case{"kill switch off", kill_off, true, false},
        Case{"kill switch on", kill_on, true, true},
        Case{"kill switch on, no window", kill_on, false, false},
    };
    for (const auto& c : cases) {
        FakeApp app;
        FakeWindow* window = c.window ? &app.add_window("main") : nullptr;
        request_quit_with_status(app, c.status);
        // When the page is asked, no exit is requested. The page gets exactly one quit-requested
        // event with a null payload, and the main window is revealed.
        if (c.asks) {
            EXPECT_TRUE(app.exit_requests.empty()) << c.name;
            ASSERT_EQ(app.emitted.size(), 1u) << c.name;
            EXPECT_EQ(app.emitted[0].event, "quit-requested");
            EXPECT_EQ(app.emitted[0].payload, "null");
            EXPECT_EQ(window->calls, (std::vector<std::string>{"move 1544 416", "show", "focus"}));
            request_quit_with_status(app, c.status);
            EXPECT_EQ(app.emitted.size(), 2u) << "a second request asks again";
        } else {
            // Every other case exits with code 0 at once and emits nothing.
            EXPECT_EQ(app.exit_requests, std::vector<int>{0}) << c.name;
            EXPECT_TRUE(app.emitted.empty()) << c.name;
        }
    }
}

TEST(QuitFlow, confirm_takes_the_tunnel_down_then_exits) {
    FakeApp app;
    AppState state(AccountsClient(""), RelayClient(""));
    // With empty service URLs and no tunnel up, confirming still ends in an exit request with code
    // 0.
    confirm_quit(app, state);
    EXPECT_EQ(app.exit_requests, std::vector<int>{0});
}

TEST(QuitFlowDeathTest, exit_that_cannot_be_posted_ends_the_process_with_code_zero) {
    // The threadsafe style re-runs the test binary to execute the statement instead of forking a
    // process that may have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            FakeApp app;
            app.exit_posts = false;
            exit_with_code_zero(app);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Tray, built_as_the_tray_icon_main_with_one_quit_item) {
    FakeApp app;
    ASSERT_TRUE(build_tray(app));
    auto* tray = app.tray("main");
    ASSERT_NE(tray, nullptr);
    EXPECT_EQ(tray->options.tooltip, "TolmarVPN");
    EXPECT_FALSE(tray->options.menu_on_left_click);
    ASSERT_TRUE(tray->options.menu);
    ASSERT_EQ(tray->options.menu->items.size(), 1u);
    EXPECT_EQ(tray->options.menu->items[0].id, "quit");
    EXPECT_EQ(tray->options.menu->items[0].text, "Quit TolmarVPN");
    EXPECT_TRUE(tray->options.menu->items[0].enabled);
    // The quit item has no keyboard accelerator, and the menu opens only on a right click because
    // menu_on_left_click is false.
    EXPECT_FALSE(tray->options.menu->items[0].accelerator);
    ASSERT_TRUE(tray->options.icon);
    EXPECT_EQ(tray->options.icon->image.width, 44u);
    EXPECT_EQ(tray->options.icon->image.height, 44u);

    FakeApp failing;
    failing.fail_tray_build = true;
    // When the fake refuses to build the tray, build_tray reports false.
    EXPECT_FALSE(build_tray(failing));
}

TEST(Tray, embedded_images_are_44_pixel_pngs_and_active_frames_cover_the_same_pixels) {
    auto a = shell::Image::from_png(tray_icon_active_a()).value();
    auto b = shell::Image::from_png(tray_icon_active_b()).value();
    auto idle = shell::Image::from_png(tray_icon_idle()).value();
    for (const auto* image : {&a, &b, &idle}) {
        EXPECT_EQ(image->width, 44u);
        EXPECT_EQ(image->height, 44u);
    }
    // Alpha is every fourth RGBA byte, starting at index 3. The two active frames must be
    // transparent at exactly the same pixels yet differ somewhere, so switching between them
    // changes the image but not which pixels are transparent.
    for (std::size_t i = 3; i < a.rgba.size(); i += 4) {
        ASSERT_EQ(a.rgba[i] == 0, b.rgba[i] == 0) << "pixel " << i / 4;
    }
    EXPECT_NE(a.rgba, b.rgba);
}

TEST(Tray, only_a_left_button_release_toggles_the_window) {
    using shell::ButtonState;
    using shell::MouseButton;
    using shell::TrayEventKind;
    struct Case {
        shell::TrayIconEvent event;
        bool toggles;
    };
    const std::array cases{
        Case{{TrayEventKind::Click, MouseButton::Left, ButtonState::Up}, true},
        Case{{TrayEventKind::Click, MouseButton::Left, ButtonState::Down}, false},
        Case{{TrayEventKind::DoubleClick, MouseButton::Left, ButtonState::Up}, false},
        Case{{TrayEventKind::Click, MouseButton::Right, ButtonState::Up}, false},
        Case{{TrayEventKind::Click, MouseButton::Middle, ButtonState::Up}, false},
        Case{{TrayEventKind::Enter, MouseButton::Left, ButtonState::Up}, false},
        Case{{TrayEventKind::Move, MouseButton::Left, ButtonState::Up}, false},
        Case{{TrayEventKind::Leave, MouseButton::Left, ButtonState::Up}, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        FakeApp app;
        auto& window = app.add_window("main");
        handle_tray_icon_event(app, cases[i].event);
        // The handler toggles only for a Click with the left button in the Up state. Double
        // clicks, other buttons, a button press, and enter, move and leave events cause no window
        // call.
        EXPECT_EQ(!window.calls.empty(), cases[i].toggles) << "case " << i;
    }
    FakeApp without_window;
    // Without a main window the handler just returns.
    handle_tray_icon_event(without_window, cases[0].event);
}

TEST(Tray, quit_item_requests_the_quit) {
    FakeApp app;
    app.add_window("main");
    handle_tray_menu_event(app, {"other"});
    handle_tray_menu_event(app, {"Quit"});
    EXPECT_TRUE(app.exit_requests.empty());
    // Menu ids are matched exactly: "other" and "Quit" do nothing, and only "quit" leads to an
    // exit request.
    handle_tray_menu_event(app, {"quit"});
    EXPECT_EQ(app.exit_requests, std::vector<int>{0});
}

TEST(TrayAnimation, state_table) {
    using F = TrayFrame;
    struct Step {
        bool flag;
        std::optional<F> posted;
    };
    // From the start (animating, phase 0): the first clear reading posts the idle image once; idle readings
    // post nothing and keep the phase; the phase flips after every posted image, the idle one included.
    const std::vector<Step> steps{
        {false, F::Idle},   {false, std::nullopt}, {false, std::nullopt}, {true, F::ActiveB},
        {true, F::ActiveA}, {true, F::ActiveB},    {false, F::Idle},      {false, std::nullopt},
        {true, F::ActiveB}, {false, F::Idle},      {true, F::ActiveB},
    };
    // Phase 0 posts ActiveA and phase 1 posts ActiveB, and every post flips the phase. So after
    // the first idle post the phase is 1, and the next set reading posts ActiveB. A fresh
    // animation given true posts ActiveA, then B, then A.
    TrayAnimation animation;
    EXPECT_TRUE(animation.animating());
    EXPECT_EQ(animation.phase(), 0);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(animation.step(steps[i].flag), steps[i].posted) << "reading " << i;
    }
    TrayAnimation connected_at_start;
    EXPECT_EQ(connected_at_start.step(true), F::ActiveA);
    EXPECT_EQ(connected_at_start.step(true), F::ActiveB);
    EXPECT_EQ(connected_at_start.step(true), F::ActiveA);
}

TEST(TrayAnimation, connected_for_two_seconds_on_a_fake_clock) {
    FakeApp app;
    ASSERT_TRUE(build_tray(app));
    auto flag = std::make_shared<VpnFlag>();
    std::chrono::milliseconds now{0};
    std::vector<std::pair<std::chrono::milliseconds, std::size_t>> posts; // (time, frames posted so far)
    // Idle after the first reading; the page reports true at 2000 ms and false at 4000 ms; the clock stops at 8 s.
    run_tray_animation(app, flag, [&](std::chrono::milliseconds period) {
        EXPECT_EQ(period, TRAY_ANIMATION_PERIOD);
        if (app.posted() > posts.size()) {
            posts.emplace_back(now, app.posted());
        }
        now += period;
        // The value stored is what the next reading sees: it is set while now is above 2000 ms and
        // up to 4000 ms, cleared after that, and before 2000 ms keeps its starting value, false.
        flag->store(now > 2000ms && now <= 4000ms ? true : (now > 4000ms ? false : flag->load()));
        return now <= 8000ms;
    });
    // Frames are posted to the fake event loop; drain applies them so tray->icons lists each image
    // in order.
    app.drain();
    auto* tray = app.tray("main");
    auto idle = shell::Image::from_png(tray_icon_idle()).value().rgba;
    auto a = shell::Image::from_png(tray_icon_active_a()).value().rgba;
    auto b = shell::Image::from_png(tray_icon_active_b()).value().rgba;
    std::vector<char> shown;
    for (const auto& image : tray->icons) {
        // Each applied icon is mapped to a letter by comparing its pixels with the three decoded
        // images; "?" marks an image that matches none of them.
        shown.push_back(image.rgba == idle ? 'i' : image.rgba == a ? 'a' : image.rgba == b ? 'b' : '?');
    }
    // Readings at 800 (clear: idle once), 1600 (nothing), 2400, 3200, 4000 (set: b, a, b), 4800 (clear: idle),
    // then nothing more.
    EXPECT_EQ(std::string(shown.begin(), shown.end()), "ibabi");
}

TEST(TrayAnimation, frame_that_does_not_decode_or_a_missing_tray_changes_nothing) {
    FakeApp app;
    // With no tray built yet, the frame is dropped, and the icon list checked below is still
    // empty.
    set_tray_frame(app, tray_icon_active_a()); // no tray yet
    ASSERT_TRUE(build_tray(app));
    const std::uint8_t broken[] = {0x89, 'P', 'N', 'G'};
    // Four bytes that do not decode as an image add no icon.
    set_tray_frame(app, broken);
    EXPECT_TRUE(app.tray("main")->icons.empty());
    set_tray_frame(app, tray_icon_active_a());
    EXPECT_EQ(app.tray("main")->icons.size(), 1u);
}

TEST(Setup, records_the_folder_builds_the_tray_reveals_the_window_and_starts_the_animation) {
    FakeApp app;
    app.resource_folder = std::filesystem::path("/opt/tolmar-test-resources");
    auto& window = app.add_window("main");
    auto flag = std::make_shared<VpnFlag>();
    ASSERT_TRUE(setup_tray_and_window(app, flag));
    // The app's resource folder is recorded in the process-wide RESOURCE_DIR.
    EXPECT_EQ(RESOURCE_DIR.get(), std::filesystem::path("/opt/tolmar-test-resources"));
    EXPECT_NE(app.tray("main"), nullptr);
    EXPECT_EQ(window.calls, (std::vector<std::string>{"move 1544 416", "show", "focus"}));
    // The first reading (800 ms on) posts the idle frame from the animation thread.
    EXPECT_TRUE(test::wait_for([&] { return app.posted() > 0; }, 5s));
}

TEST(Setup, without_a_window_or_resource_folder_the_tray_still_comes_up) {
    FakeApp app;
    auto flag = std::make_shared<VpnFlag>();
    // Runs after the other setup test in this process or alone: either way the record is never replaced.
    auto before = RESOURCE_DIR.get();
    // Setup succeeds without a main window, skipping the reveal.
    ASSERT_TRUE(setup_tray_and_window(app, flag));
    EXPECT_EQ(RESOURCE_DIR.get(), before);
    EXPECT_NE(app.tray("main"), nullptr);
}

// The animation thread belongs to the application: it is stopped and joined before the application goes, and
// holds nothing of it afterwards.
TEST(Setup, the_animation_thread_ends_with_its_application) {
    auto flag = std::make_shared<VpnFlag>();
    auto app = std::make_unique<FakeApp>();
    ASSERT_TRUE(setup_tray_and_window(*app, flag));
    // A count above one shows the animation thread holds its own reference to the flag.
    EXPECT_GT(flag.use_count(), 1) << "the thread holds the flag while it runs";
    app.reset();
    EXPECT_EQ(flag.use_count(), 1) << "the thread outlived its application";
}

TEST(Setup, tray_failure_fails_the_hook) {
    FakeApp app;
    app.fail_tray_build = true;
    // A failed tray build makes the whole setup hook report false.
    EXPECT_FALSE(setup_tray_and_window(app, std::make_shared<VpnFlag>()));
}

TEST(AppContextValues, product_window_and_permissions) {
    const auto& assets = embedded_page_assets();
    auto context = create_app_context(assets);
    EXPECT_EQ(context.product_name, "TolmarVPN");
    EXPECT_EQ(context.version, "0.1.0");
    EXPECT_EQ(context.identifier, "app.tolmarvpn.desktop");
    EXPECT_EQ(context.content_security_policy,
              "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self'");
    // Pinning the length means any change to the policy text, even in whitespace, also fails here.
    EXPECT_EQ(context.content_security_policy.size(), 94u);
    EXPECT_FALSE(context.development_content_security_policy);
    ASSERT_EQ(context.windows.size(), 1u);
    const auto& main = context.windows[0];
    EXPECT_EQ(main.label, "main");
    EXPECT_EQ(main.title, "TolmarVPN");
    EXPECT_EQ(main.width, 360.0);
    EXPECT_EQ(main.height, 600.0);
    EXPECT_TRUE(main.create);
    // The window is created hidden and without a frame; setup_tray_and_window places and reveals
    // it.
    EXPECT_FALSE(main.visible);
    EXPECT_FALSE(main.decorations);
    EXPECT_FALSE(main.resizable);
    EXPECT_FALSE(main.maximizable);
    EXPECT_TRUE(main.skip_taskbar);
    EXPECT_FALSE(main.center);
    EXPECT_EQ(context.assets, &assets);
    ASSERT_TRUE(context.default_window_icon);
    EXPECT_EQ(context.default_window_icon->width, 32u);
    EXPECT_EQ(context.default_window_icon->height, 32u);
    // 32 × 32 pixels × 4 bytes each = 4096 bytes of RGBA.
    EXPECT_EQ(context.default_window_icon->rgba.size(), 4096u);
    EXPECT_EQ(context.package.description, "TolmarVPN desktop client");
    EXPECT_EQ(context.package.package_name, "tolmarvpn-desktop");
    // The event listen and unlisten commands are granted to the main window only when the final
    // argument is true; closing the window is not granted at all.
    EXPECT_TRUE(shell::shell_command_allowed(context.capabilities, "plugin:event|listen", "main", true));
    EXPECT_TRUE(shell::shell_command_allowed(context.capabilities, "plugin:event|unlisten", "main", true));
    EXPECT_FALSE(shell::shell_command_allowed(context.capabilities, "plugin:event|listen", "main", false));
    EXPECT_FALSE(shell::shell_command_allowed(context.capabilities, "plugin:window|close", "main", true));
}

TEST(AppContextValues, embedded_page_serves_its_page_and_hashes_its_script) {
    const auto& assets = embedded_page_assets();
    // Every path, known or not, is served as /index.html, with the given policy extended by a
    // script-src list.
    for (const char* path : {"/", "/no/such/path", "/index.html"}) {
        auto served = shell::serve_asset(assets, path, content_security_policy);
        ASSERT_TRUE(served) << path;
        EXPECT_EQ(served->path, "/index.html") << path;
        EXPECT_EQ(served->content_type, "text/html");
        EXPECT_TRUE(
            served->content_security_policy->starts_with(std::string(content_security_policy) + "; script-src"));
    }
    std::size_t scripts = 0;
    for (auto path : assets.paths()) {
        if (path.ends_with(".js")) {
            ++scripts;
            EXPECT_EQ(shell::serve_asset(assets, path, content_security_policy)->content_type, "text/javascript");
        }
    }
    // There is one hash per .js asset. Each hash is 53 characters long: the 8-character 'sha256-
    // prefix, 44 base64 characters for a 32-byte digest, and a closing quote.
    EXPECT_EQ(assets.script_hashes("/index.html").size(), scripts);
    for (auto hash : assets.script_hashes("/index.html")) {
        EXPECT_EQ(hash.size(), 53u);
        EXPECT_TRUE(hash.starts_with("'sha256-"));
    }
}

} // namespace
} // namespace tolmar
