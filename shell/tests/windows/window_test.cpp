// The Win32 shell under a display: the window as the system reports it, its events, the tray icon's life and
// mouse messages, and the single-instance handover between two processes. The page is the test engine's: a
// loopback channel this test holds.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <shellapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shell/application.h"
#include "shell/tests/watchdog.h"
#include "shell/post_queue.h"
#include "shell/single_instance.h"

namespace tolmar {
const shell::EmbeddedAssetTable& fixture_page_assets();
}

namespace tolmar::shell {
namespace {

// A 2x2 PNG: red, green / blue, half-transparent white.
constexpr std::uint8_t tiny_png[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00,
    0x02, 0x00, 0x00, 0x00, 0x02, 0x08, 0x06, 0x00, 0x00, 0x00, 0x72, 0xb6, 0x0d, 0x24, 0x00, 0x00, 0x00, 0x13, 0x49,
    0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x0c, 0x81, 0x34, 0x08, 0x34, 0x00, 0x00, 0x49,
    0x49, 0x09, 0x78, 0x28, 0xa0, 0xdb, 0x77, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

std::string unique_identifier(const char* what) {
    std::random_device random;
    return std::string("test.tolmar.") + what + "." + std::to_string(GetCurrentProcessId()) + "." +
           std::to_string(random());
}

// The test's end of the test engine's channel: listens on loopback, takes the engine's connection and keeps
// the lines it sends.
class EngineChannel {
public:
    EngineChannel() {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
        listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        listen(listener_, 4);
        int size = sizeof(address);
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
        std::string value = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
        SetEnvironmentVariableA("TOLMAR_TEST_ENGINE", value.c_str());
        _putenv_s("TOLMAR_TEST_ENGINE", value.c_str());
        reader_ = std::thread([this] { read(); });
    }
    ~EngineChannel() {
        closesocket(listener_);
        {
            std::lock_guard lock(mutex_);
            if (peer_ != INVALID_SOCKET) {
                shutdown(peer_, SD_BOTH);
            }
        }
        reader_.join();
        if (peer_ != INVALID_SOCKET) {
            closesocket(peer_);
        }
    }
    void send(const std::string& line) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(30), [this] { return peer_ != INVALID_SOCKET; });
        std::string text = line + "\n";
        ::send(peer_, text.data(), static_cast<int>(text.size()), 0);
    }
    // Waits (bounded) for a line that starts with `prefix`; returns it, or "" after the bound.
    std::string wait_for(const std::string& prefix) {
        std::unique_lock lock(mutex_);
        std::string found;
        changed_.wait_for(lock, std::chrono::seconds(30), [&] {
            for (std::size_t i = 0; i < lines_.size(); ++i) {
                if (lines_[i].starts_with(prefix)) {
                    found = lines_[i];
                    lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(i));
                    return true;
                }
            }
            return false;
        });
        return found;
    }

private:
    void read() {
        SOCKET peer = accept(listener_, nullptr, nullptr);
        {
            std::lock_guard lock(mutex_);
            peer_ = peer;
        }
        changed_.notify_all();
        if (peer == INVALID_SOCKET) {
            return;
        }
        std::string pending;
        char buffer[4096];
        for (;;) {
            int got = recv(peer, buffer, sizeof(buffer), 0);
            if (got <= 0) {
                return;
            }
            pending.append(buffer, static_cast<std::size_t>(got));
            for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
                {
                    std::lock_guard lock(mutex_);
                    lines_.push_back(pending.substr(0, end));
                }
                pending.erase(0, end + 1);
                changed_.notify_all();
            }
        }
    }

    SOCKET listener_ = INVALID_SOCKET;
    SOCKET peer_ = INVALID_SOCKET;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    std::thread reader_;
};

AppContext fixture_context(bool center = false) {
    AppContext context;
    context.product_name = "Fixture";
    context.version = "0.0.1";
    context.identifier = unique_identifier("window");
    WindowConfig window;
    window.label = "main";
    window.url = "index.html";
    window.title = "TolmarVPN";
    window.width = 360;
    window.height = 600;
    window.visible = false;
    window.decorations = false;
    window.resizable = false;
    window.maximizable = false;
    window.skip_taskbar = true;
    window.center = center;
    context.windows.push_back(window);
    context.content_security_policy = "default-src 'self'";
    context.assets = &fixture_page_assets();
    context.capabilities.push_back({"default", true, {"main"}, {"core:default"}});
    return context;
}

// The checks a test makes inside the event loop: the names of those that failed, which the test reports once the
// loop has ended.
struct Checks {
    std::vector<std::string> failed;
    void operator()(bool ok, const std::string& what) {
        if (!ok) {
            failed.push_back(what);
        }
    }
};

HWND main_handle() {
    return FindWindowW(L"TolmarShellWindow", L"TolmarVPN");
}

// Shows `window` and makes it the foreground window; whether that came. Under Wine activation can wait for the X
// server: the thread's messages are handled meanwhile, for at most 10 s.
bool bring_to_front(Window& window) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        if (window.show().has_value() && window.set_focus().has_value() && GetForegroundWindow() == main_handle()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
    }
}

TEST(WindowsShell, window_styles_placement_and_visibility) {
    EngineChannel channel;
    Checks check;
    std::vector<WindowEventKind> events;
    auto built =
        Builder::default_builder()
            .on_window_event([&](Window&, WindowEvent& event) {
                events.push_back(event.kind());
                if (event.kind() == WindowEventKind::CloseRequested) {
                    event.prevent_close();
                }
            })
            .setup([&](AppHandle& app) -> Outcome<void> {
                Window* window = app.get_window("main");
                HWND handle = main_handle();
                if (window == nullptr || handle == nullptr) {
                    return shell_error("no window");
                }
                auto style = static_cast<DWORD>(GetWindowLongPtrW(handle, GWL_STYLE));
                auto ex_style = static_cast<DWORD>(GetWindowLongPtrW(handle, GWL_EXSTYLE));
                check((style & WS_POPUP) != 0, "popup");
                check((style & (WS_THICKFRAME | WS_MAXIMIZEBOX | WS_CAPTION)) == 0, "no frame, not resizable");
                check((ex_style & WS_EX_TOOLWINDOW) != 0, "tool window");
                check((GetClassLongW(handle, GCL_STYLE) & CS_DROPSHADOW) != 0, "system shadow");
                wchar_t title[32] = {};
                GetWindowTextW(handle, title, 32);
                check(std::wstring(title) == L"TolmarVPN", "title");
                check(window->is_visible() == Outcome<bool>(false) && !IsWindowVisible(handle), "hidden at first");
                check(window->outer_size() == Outcome<PhysicalSize>(PhysicalSize{360, 600}), "360x600 at 96 DPI");

                auto monitor = window->current_monitor();
                check(monitor && *monitor, "monitor known");
                if (monitor && *monitor) {
                    const auto& m = **monitor;
                    check(m.scale_factor == 1.0, "scale 1");
                    check(static_cast<int>(m.size.width) == GetSystemMetrics(SM_CXSCREEN) &&
                              static_cast<int>(m.size.height) == GetSystemMetrics(SM_CYSCREEN),
                          "whole monitor");
                    // The corners of the monitor, as the program places the window near the tray.
                    struct Place {
                        std::int32_t x, y;
                    };
                    auto w = static_cast<std::int32_t>(m.size.width);
                    auto h = static_cast<std::int32_t>(m.size.height);
                    for (const auto& place : {Place{0, 0}, Place{w - 360, h - 600}, Place{w - 360, 0},
                                              Place{0, h - 600}, Place{100, 200}}) {
                        RECT rect{};
                        GetWindowRect(handle, &rect);
                        bool moves = rect.left != place.x || rect.top != place.y;
                        check(window->set_position({place.x, place.y}).has_value(), "move");
                        // The view is told at once, within the move: it places its popups from the window.
                        if (moves) {
                            check(channel.wait_for("moved") == "moved", "the view is told of the move");
                        }
                        GetWindowRect(handle, &rect);
                        check(rect.left == place.x && rect.top == place.y,
                              "placed at " + std::to_string(place.x) + "," + std::to_string(place.y));
                    }
                }
                check(window->show().has_value() && IsWindowVisible(handle), "shown");
                check(window->set_focus().has_value(), "focus");
                check(GetForegroundWindow() == handle, "foreground after focus");
                check(window->is_visible() == Outcome<bool>(true), "visible after show");
                // Alt+F4 arrives as WM_CLOSE: reported, and prevented by the handler.
                SendMessageW(handle, WM_CLOSE, 0, 0);
                check(IsWindow(handle) && app.get_window("main") != nullptr, "close prevented");
                check(window->hide().has_value() && !IsWindowVisible(handle), "hidden again");
                check(app.resource_dir().has_value(), "resource folder");
                check(app.request_exit(7), "exit posted");
                return {};
            })
            .build(fixture_context());
    ASSERT_TRUE(built) << built.error();
    Watchdog watchdog(built->handle());
    EXPECT_EQ(built->run(), 7);
    EXPECT_TRUE(check.failed.empty()) << ::testing::PrintToString(check.failed);
    EXPECT_NE(std::find(events.begin(), events.end(), WindowEventKind::CloseRequested), events.end());
    EXPECT_FALSE(built->handle().request_exit(0)) << "no exit request once the loop has ended";
    EXPECT_FALSE(built->handle().run_on_main_thread([] {}));
}

TEST(WindowsShell, page_calls_travel_over_the_engine_and_events_reach_listeners) {
    EngineChannel channel;
    std::thread::id main_thread = std::this_thread::get_id();
    bool off_main = false;
    std::optional<Responder> held;
    auto built = Builder::default_builder()
                     .invoke_handler([&](AppHandle& app, Invocation& call) {
                         if (call.command == "hold") {
                             held.emplace(std::move(call.responder));
                             return true;
                         }
                         if (call.command != "echo") {
                             return false;
                         }
                         auto responder = std::make_shared<Responder>(std::move(call.responder));
                         app.spawn_task([&, responder, args = call.args] {
                             off_main = std::this_thread::get_id() != main_thread;
                             responder->resolve(args["text"].dump());
                         });
                         return true;
                     })
                     .build(fixture_context());
    ASSERT_TRUE(built) << built.error();
    Watchdog watchdog(built->handle());
    std::thread driver([&] {
        EXPECT_EQ(channel.wait_for("load"), "load");
        channel.send(R"(call {"call":1,"cmd":"echo","args":{"text":"hi"}})");
        EXPECT_EQ(channel.wait_for("page {\"call\":1"), R"(page {"call":1,"ok":true,"value":"hi"})");
        channel.send(R"(call {"call":2,"cmd":"nope"})");
        EXPECT_EQ(channel.wait_for("page {\"call\":2"),
                  R"(page {"call":2,"ok":false,"error":"unknown command `nope`"})");
        channel.send(R"(remote {"call":3,"cmd":"echo","args":{"text":"x"}})");
        EXPECT_EQ(channel.wait_for("page {\"call\":3"),
                  R"(page {"call":3,"ok":false,"error":"commands are only available to the app's own pages"})");
        channel.send(R"(call {"call":4,"cmd":"plugin:event|listen","args":{"event":"ping","handler":8}})");
        EXPECT_EQ(channel.wait_for("page {\"call\":4"), R"(page {"call":4,"ok":true,"value":1})");
        built->handle().run_on_main_thread([&] { EXPECT_TRUE(built->handle().emit("ping", R"({"n":1})")); });
        EXPECT_EQ(channel.wait_for("page {\"handler\""),
                  R"(page {"handler":8,"event":{"event":"ping","id":1,"payload":{"n":1}}})");
        // The engine's lines are handled in order: once call 5 is answered, the new document has replaced the
        // page and its subscriptions have ended.
        channel.send("new-document");
        channel.send(R"(call {"call":5,"cmd":"echo","args":{"text":"after"}})");
        EXPECT_EQ(channel.wait_for("page {\"call\":5"), R"(page {"call":5,"ok":true,"value":"after"})");
        built->handle().run_on_main_thread([&] { EXPECT_TRUE(built->handle().emit("ping", "2")); });
        channel.send(R"(call {"call":6,"cmd":"echo","args":{"text":"last"}})");
        EXPECT_EQ(channel.wait_for("page {\""), R"(page {"call":6,"ok":true,"value":"last"})")
            << "no event after a new document";

        // Call numbers start again in each document: a slow answer of a document that is gone reaches neither the
        // next document's call of the same number nor anything else.
        channel.send(R"(call {"call":7,"cmd":"hold"})");
        channel.send("new-document");
        channel.send(R"(call {"call":7,"cmd":"echo","args":{"text":"new"}})");
        EXPECT_EQ(channel.wait_for("page {\"call\":7"), R"(page {"call":7,"ok":true,"value":"new"})");
        std::promise<void> answered;
        built->handle().run_on_main_thread([&] {
            held->resolve("\"old\"");
            answered.set_value();
        });
        EXPECT_EQ(answered.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
        channel.send(R"(call {"call":8,"cmd":"echo","args":{"text":"after the old answer"}})");
        EXPECT_EQ(channel.wait_for("page {\""), R"(page {"call":8,"ok":true,"value":"after the old answer"})")
            << "no answer for a document that is gone";

        // Nor does an event for a listener of a document whose process ended, before the next document comes.
        channel.send(R"(call {"call":9,"cmd":"plugin:event|listen","args":{"event":"ping","handler":8}})");
        EXPECT_EQ(channel.wait_for("page {\"call\":9"), R"(page {"call":9,"ok":true,"value":2})");
        channel.send("ended");
        EXPECT_EQ(channel.wait_for("load"), "load");
        built->handle().run_on_main_thread([&] { EXPECT_TRUE(built->handle().emit("ping", "3")); });
        channel.send(R"(call {"call":10,"cmd":"echo","args":{"text":"end"}})");
        EXPECT_EQ(channel.wait_for("page {\""), R"(page {"call":10,"ok":true,"value":"end"})")
            << "no event for a document that has ended";
        built->handle().request_exit(0);
    });
    EXPECT_EQ(built->run(), 0);
    driver.join();
    EXPECT_TRUE(off_main);
}

// The shell wakes its loop with PostMessageW to a message-only window: once that window is gone, a post fails
// and its closure is freed at once, while what was queued before still runs.
TEST(WindowsShell, a_post_to_a_destroyed_message_window_fails_and_frees_its_closure) {
    HWND window = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    PostQueue queue;
    queue.set_wake([window] { return PostMessageW(window, WM_APP + 1, 0, 0) != FALSE; });
    int ran = 0;
    EXPECT_TRUE(queue.post([&ran] { ++ran; }));
    DestroyWindow(window);
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    EXPECT_FALSE(queue.post([&ran, token = std::move(token)] { ran += 10; }));
    EXPECT_TRUE(watch.expired());
    queue.run_pending();
    EXPECT_EQ(ran, 1);
}

// The tray window of the icon `id`.
HWND tray_handle(const std::string& id) {
    std::wstring title(id.begin(), id.end());
    return FindWindowW(L"TolmarShellTray", title.c_str());
}

bool icon_present(HWND tray) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof(data);
    data.hWnd = tray;
    data.uID = 1;
    data.uFlags = NIF_TIP;
    lstrcpyW(data.szTip, L"TolmarVPN");
    return Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
}

TEST(WindowsShell, tray_icon_lives_in_the_notification_area_and_reports_its_clicks) {
    EngineChannel channel;
    Checks check;
    std::vector<TrayIconEvent> events;
    std::vector<std::string> menu_ids;
    auto built = Builder::default_builder()
                     .setup([&](AppHandle& app) -> Outcome<void> {
                         auto image = Image::from_png(tiny_png);
                         check(image && image->width == 2 && image->height == 2, "decoded by WIC");
                         if (image) {
                             const std::vector<std::uint8_t> expected{255, 0, 0,   255, 0,   255, 0,   255,
                                                                      0,   0, 255, 255, 255, 255, 255, 128};
                             check(image->rgba == expected, "RGBA with straight alpha");
                         }
                         check(!Image::from_png(std::span<const std::uint8_t>(tiny_png, 20)), "truncated PNG refused");
                         auto menu = Menu::with_items({MenuItem::create("quit", "Quit", true, std::nullopt).value()});
                         auto built_tray =
                             TrayIconBuilder("tolmar-test-tray")
                                 .icon(TrayIconImage::from_image(*image).value())
                                 .tooltip("TolmarVPN")
                                 .menu(menu.value())
                                 .menu_on_left_click(false)
                                 .on_tray_icon_event([&](AppHandle&, const TrayIconEvent& e) { events.push_back(e); })
                                 .on_menu_event([&](AppHandle&, const MenuEvent& e) { menu_ids.push_back(e.id); })
                                 .build(app);
                         check(built_tray.has_value(), "tray built");
                         HWND tray = tray_handle("tolmar-test-tray");
                         check(tray != nullptr && icon_present(tray), "icon added");
                         for (int frame = 0; frame < 3; ++frame) {
                             Image picture{
                                 16, 16, std::vector<std::uint8_t>(16 * 16 * 4, static_cast<std::uint8_t>(frame * 80))};
                             check(app.tray_by_id("tolmar-test-tray")
                                       ->set_icon(TrayIconImage::from_image(picture).value())
                                       .has_value(),
                                   "icon modified");
                         }
                         // The taskbar re-created: the icon is gone from it until the broadcast brings it back.
                         NOTIFYICONDATAW data{};
                         data.cbSize = sizeof(data);
                         data.hWnd = tray;
                         data.uID = 1;
                         Shell_NotifyIconW(NIM_DELETE, &data);
                         check(!icon_present(tray), "icon gone with the taskbar");
                         SendMessageW(tray, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
                         check(icon_present(tray), "icon added again after TaskbarCreated");

                         // Mouse messages as the notification area sends them (NOTIFYICON_VERSION_4).
                         auto mouse = [&](UINT event) {
                             SendMessageW(tray, WM_APP + 10, MAKEWPARAM(10, 10), MAKELPARAM(event, 1));
                         };
                         mouse(WM_LBUTTONDOWN);
                         mouse(WM_LBUTTONUP);
                         mouse(WM_LBUTTONDBLCLK);
                         mouse(WM_LBUTTONUP); // the end of the double click: no click
                         mouse(WM_RBUTTONDOWN);
                         mouse(WM_RBUTTONUP);
                         mouse(WM_LBUTTONUP); // a release without a press on the icon
                         app.request_exit(0);
                         return {};
                     })
                     .build(fixture_context());
    ASSERT_TRUE(built) << built.error();
    Watchdog watchdog(built->handle());
    EXPECT_EQ(built->run(), 0);
    EXPECT_TRUE(check.failed.empty()) << ::testing::PrintToString(check.failed);
    auto is = [](const TrayIconEvent& e, TrayEventKind kind, MouseButton button, ButtonState state) {
        return e.kind == kind && e.button == button && e.state == state;
    };
    ASSERT_EQ(events.size(), 5u);
    EXPECT_TRUE(is(events[0], TrayEventKind::Click, MouseButton::Left, ButtonState::Down));
    EXPECT_TRUE(is(events[1], TrayEventKind::Click, MouseButton::Left, ButtonState::Up));
    EXPECT_TRUE(is(events[2], TrayEventKind::DoubleClick, MouseButton::Left, ButtonState::Down));
    EXPECT_TRUE(is(events[3], TrayEventKind::Click, MouseButton::Right, ButtonState::Down));
    EXPECT_TRUE(is(events[4], TrayEventKind::Click, MouseButton::Right, ButtonState::Up));
    EXPECT_TRUE(menu_ids.empty());
    HWND tray = tray_handle("tolmar-test-tray");
    EXPECT_TRUE(tray == nullptr || !icon_present(tray)) << "the icon is removed before exit";
}

// An image that cannot be made into an icon does not keep the tray icon out of the notification area: it comes
// without an image, and the next image set on it is drawn. One image lacks its pixels (TrayIconImage::from_image
// would refuse it), the other is wider than an icon can be.
TEST(WindowsShell, tray_icon_comes_up_without_an_image_it_cannot_make_into_an_icon) {
    EngineChannel channel;
    Checks check;
    const std::vector<std::pair<std::string, TrayIconImage>> cases{
        {"pixels missing", TrayIconImage{Image{2, 2, {}}}},
        {"too wide", TrayIconImage::from_image(Image{4097, 1, std::vector<std::uint8_t>(4097 * 4, 0xff)}).value()},
    };
    auto setup = [&](AppHandle& app) -> Outcome<void> {
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const auto& [name, undrawable] = cases[i];
            std::string id = "tolmar-test-tray-" + std::to_string(i);
            check(TrayIconBuilder(id).icon(undrawable).tooltip("TolmarVPN").build(app).has_value(),
                  name + ": tray built");
            HWND tray = tray_handle(id);
            check(tray != nullptr && icon_present(tray), name + ": icon added");
            auto* icon = app.tray_by_id(id);
            check(icon != nullptr, name + ": tray registered");
            if (icon != nullptr) {
                check(!icon->set_icon(undrawable).has_value(), name + ": refused when set");
                Image picture{16, 16, std::vector<std::uint8_t>(16 * 16 * 4, 0x80)};
                check(icon->set_icon(TrayIconImage::from_image(picture).value()).has_value(),
                      name + ": a drawable image set afterwards");
            }
        }
        app.request_exit(0);
        return {};
    };
    EXPECT_EQ(run_watched(Builder::default_builder().setup(setup), fixture_context()), 0);
    EXPECT_TRUE(check.failed.empty()) << ::testing::PrintToString(check.failed);
}

// Runs `command_line` and waits (bounded) for it to end; its exit code, or -1 when it could not start or did not
// end in time (then it is ended). What it wrote to standard output goes to `output`.
int run_program(std::wstring command_line, std::string& output) {
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherit, 0)) {
        return -1;
    }
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = write_end;
    startup.hStdError = write_end;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION process{};
    bool created = CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                                  &process) != FALSE;
    CloseHandle(write_end);
    if (!created) {
        CloseHandle(read_end);
        return -1;
    }
    std::thread reader([&] {
        char buffer[512];
        DWORD got = 0;
        while (ReadFile(read_end, buffer, sizeof(buffer), &got, nullptr) && got > 0) {
            output.append(buffer, got);
        }
    });
    bool ended = WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0;
    if (!ended) {
        TerminateProcess(process.hProcess, 1);
        WaitForSingleObject(process.hProcess, 10000);
    }
    reader.join();
    CloseHandle(read_end);
    DWORD code = 1;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return ended ? static_cast<int>(code) : -1;
}

// A program beside this test program.
std::wstring beside_test(const wchar_t* name) {
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring folder(self);
    return folder.substr(0, folder.find_last_of(L'\\') + 1) + name;
}

// While a popup menu of this thread is open, chooses its first item from the keyboard, as a user would.
void CALLBACK choose_first_menu_item(HWND, UINT, UINT_PTR timer, DWORD) {
    HWND menu = FindWindowW(L"#32768", nullptr);
    if (menu == nullptr || !IsWindowVisible(menu)) {
        return; // not open yet: the next tick
    }
    KillTimer(nullptr, timer);
    PostMessageW(menu, WM_KEYDOWN, VK_DOWN, 0);
    PostMessageW(menu, WM_KEYUP, VK_DOWN, 0);
    PostMessageW(menu, WM_KEYDOWN, VK_RETURN, 0);
    PostMessageW(menu, WM_KEYUP, VK_RETURN, 0);
}

// Activation that stays in the program (its tray menu, opened from the icon's messages) is no focus loss; a
// window of another program taking the foreground is one. The menu's item reaches the menu handler by its id.
TEST(WindowsShell, focus_is_lost_to_another_program_and_not_to_the_programs_own_tray_menu) {
    EngineChannel channel;
    Checks check;
    int focus_lost = 0;
    std::vector<std::string> menu_ids;
    std::vector<TrayIconEvent> tray_events;
    std::string probe_output;
    int probe_code = -2;
    std::thread other_program;
    AppHandle* app = nullptr;
    // Another program (the window probe) makes a window of its own the foreground window and waits
    // until this one is hidden; then `next` runs on the UI thread.
    auto activate_other_program = [&](std::function<void()> next) {
        other_program = std::thread([&, next = std::move(next)] {
            probe_output.clear();
            probe_code = run_program(L"\"" + beside_test(L"tolmar_window_probe.exe") + L"\" activate", probe_output);
            app->run_on_main_thread(next);
        });
    };
    auto show_in_front = [&] { return bring_to_front(*app->get_window("main")); };
    auto built =
        Builder::default_builder()
            .on_window_event([&](Window& window, WindowEvent& event) {
                if (event.kind() == WindowEventKind::FocusLost) {
                    ++focus_lost;
                    (void)window.hide();
                }
            })
            .setup([&](AppHandle& handle) -> Outcome<void> {
                app = &handle;
                auto image = Image::from_png(tiny_png);
                auto menu = Menu::with_items({MenuItem::create("quit", "Quit", true, std::nullopt).value()});
                auto tray =
                    TrayIconBuilder("tolmar-focus-tray")
                        .icon(TrayIconImage::from_image(*image).value())
                        .tooltip("TolmarVPN")
                        .menu(menu.value())
                        .menu_on_left_click(false)
                        .on_tray_icon_event([&](AppHandle&, const TrayIconEvent& e) { tray_events.push_back(e); })
                        .on_menu_event([&](AppHandle&, const MenuEvent& e) { menu_ids.push_back(e.id); })
                        .build(handle);
                if (!tray) {
                    return shell_error("no tray: " + tray.error());
                }
                // Under Wine the icon's docking into the X tray takes the input focus once, soon after the icon is
                // added, which the system reports as a focus loss too: the first round only lets that pass.
                check(show_in_front(), "shown in front at first");
                activate_other_program([&] {
                    other_program.join();
                    check(probe_code == 0 && probe_output.find("hidden=1") != std::string::npos,
                          "hidden for the first other program: " + probe_output);
                    HWND handle = main_handle();
                    HWND tray_window = tray_handle("tolmar-focus-tray");
                    check(show_in_front(), "shown in front again");
                    const int lost_before_menu = focus_lost;
                    // The right button on the icon: press, release, and the context menu, as the notification
                    // area sends them; the menu's loop runs here until the item is chosen.
                    auto mouse = [&](UINT event) {
                        SendMessageW(tray_window, WM_APP + 10, MAKEWPARAM(40, 40), MAKELPARAM(event, 1));
                    };
                    SetTimer(nullptr, 0, 100, choose_first_menu_item);
                    mouse(WM_RBUTTONDOWN);
                    mouse(WM_RBUTTONUP);
                    mouse(WM_CONTEXTMENU);
                    check(menu_ids == std::vector<std::string>{"quit"}, "the menu's item by its id");
                    check(focus_lost == lost_before_menu, "no focus loss for the program's own menu");
                    check(IsWindowVisible(handle), "still shown after the menu");
                    check(show_in_front(), "in front again after the menu");
                    activate_other_program([&, lost_before_menu] {
                        check(probe_code == 0 && probe_output.find("hidden=1") != std::string::npos,
                              "hidden for another program: " + probe_output);
                        check(focus_lost == lost_before_menu + 1, "one focus loss for another program");
                        app->request_exit(0);
                    });
                });
                return {};
            })
            .build(fixture_context());
    ASSERT_TRUE(built) << built.error();
    Watchdog watchdog(built->handle());
    EXPECT_EQ(built->run(), 0);
    if (other_program.joinable()) {
        other_program.join();
    }
    EXPECT_TRUE(check.failed.empty()) << ::testing::PrintToString(check.failed);
    ASSERT_EQ(tray_events.size(), 2u);
    EXPECT_EQ(tray_events[0].button, MouseButton::Right);
    EXPECT_EQ(tray_events[0].state, ButtonState::Down);
    EXPECT_EQ(tray_events[1].button, MouseButton::Right);
    EXPECT_EQ(tray_events[1].state, ButtonState::Up);
}

// The second launch of the handover tests below, started by them.
// A click on the tray icon of the shown window takes the activation to the notification area first; by the time
// the program hears of that loss, a quick click is over and its button up again, and the icon's messages follow.
// The click decides, as the program's handler toggles the window: it hides the window with no focus loss of its
// own, and the next click shows it again. A loss to the notification area with no click after it is a focus loss.
TEST(WindowsShell, a_click_on_the_tray_icon_after_the_loss_it_caused_toggles_the_window_once) {
    EngineChannel channel;
    Checks check;
    int focus_lost = 0;
    std::function<void()> after_focus_lost;
    AppHandle* app = nullptr;
    auto on_window_event = [&](Window& window, WindowEvent& event) {
        if (event.kind() == WindowEventKind::FocusLost) {
            ++focus_lost;
            (void)window.hide();
            if (after_focus_lost) {
                app->run_on_main_thread(std::exchange(after_focus_lost, nullptr));
            }
        }
    };
    auto setup = [&](AppHandle& handle) -> Outcome<void> {
        app = &handle;
        auto image = Image::from_png(tiny_png);
        auto tray =
            TrayIconBuilder("tolmar-click-tray")
                .icon(TrayIconImage::from_image(*image).value())
                .tooltip("TolmarVPN")
                .menu_on_left_click(false)
                .on_tray_icon_event([&](AppHandle&, const TrayIconEvent& e) {
                    if (e.kind != TrayEventKind::Click || e.button != MouseButton::Left || e.state != ButtonState::Up) {
                        return;
                    }
                    Window* window = app->get_window("main");
                    if (IsWindowVisible(main_handle())) {
                        (void)window->hide();
                    } else {
                        (void)window->show();
                        (void)window->set_focus();
                    }
                })
                .build(handle);
        if (!tray) {
            return shell_error("no tray: " + tray.error());
        }
        HWND area = FindWindowW(L"Shell_TrayWnd", nullptr);
        if (area == nullptr) {
            return shell_error("no notification area");
        }
        HWND tray_window = tray_handle("tolmar-click-tray");
        auto click = [tray_window] {
            for (UINT event : {WM_LBUTTONDOWN, WM_LBUTTONUP}) {
                SendMessageW(tray_window, WM_APP + 10, MAKEWPARAM(10, 10), MAKELPARAM(event, 1));
            }
        };
        Window* window = app->get_window("main");
        check(bring_to_front(*window), "shown in front");
        // The press activates the notification area; the button is up when the icon's messages come.
        SetForegroundWindow(area);
        click();
        check(!IsWindowVisible(main_handle()), "the click hides the shown window");
        check(focus_lost == 0, "no focus loss for the click's own loss of activation");
        click();
        check(IsWindowVisible(main_handle()) && GetForegroundWindow() == main_handle(),
              "the next click shows it again, in front");
        const int lost_before = focus_lost;
        after_focus_lost = [&, lost_before] {
            check(focus_lost == lost_before + 1 && !IsWindowVisible(main_handle()),
                  "a loss to the notification area without a click hides the window");
            app->request_exit(0);
        };
        SetForegroundWindow(area);
        return {};
    };
    EXPECT_EQ(run_watched(Builder::default_builder().on_window_event(on_window_event).setup(setup), fixture_context()),
              0);
    EXPECT_TRUE(check.failed.empty()) << ::testing::PrintToString(check.failed);
}

TEST(SingleInstance, DISABLED_second_launch) {
    char identifier[256] = {};
    ASSERT_GT(GetEnvironmentVariableA("TOLMAR_TEST_INSTANCE", identifier, sizeof(identifier)), 0u);
    auto acquired = SingleInstanceGuard::acquire(identifier, Handover{{"--show", "zürich"}, "C:\\launch"});
    ASSERT_TRUE(acquired) << acquired.error();
    EXPECT_EQ(*acquired, nullptr) << "the running instance took the handover";
}

TEST(SingleInstance, handover_between_two_processes) {
    std::string identifier = unique_identifier("instance");
    auto first = SingleInstanceGuard::acquire(identifier, Handover{{}, "C:\\"});
    ASSERT_TRUE(first) << first.error();
    ASSERT_NE(*first, nullptr);
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<Handover> handovers;
    (*first)->start_listening([&](Handover handover) {
        std::lock_guard lock(mutex);
        handovers.push_back(std::move(handover));
        arrived.notify_all();
    });
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    SetEnvironmentVariableA("TOLMAR_TEST_INSTANCE", identifier.c_str());
    std::wstring command = std::wstring(L"\"") + self +
                           L"\" --gtest_also_run_disabled_tests --gtest_filter=SingleInstance.DISABLED_second_launch";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(CreateProcessW(self, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process));
    bool ended = WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0;
    if (!ended) {
        TerminateProcess(process.hProcess, 1);
        WaitForSingleObject(process.hProcess, 10000);
    }
    DWORD code = 1;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    EXPECT_TRUE(ended);
    EXPECT_EQ(code, 0u);
    std::unique_lock lock(mutex);
    ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(30), [&] { return !handovers.empty(); }));
    EXPECT_EQ(handovers[0].args, (std::vector<std::string>{"--show", "zürich"}));
    EXPECT_EQ(handovers[0].cwd, "C:\\launch");
    lock.unlock();
    (*first)->stop_listening();
}

// A second launch of the program: the running one gets its arguments and working folder in on_second_instance,
// on its UI thread.
TEST(SingleInstance, a_second_launch_reaches_on_second_instance_on_the_ui_thread) {
    EngineChannel channel;
    AppContext context = fixture_context();
    SetEnvironmentVariableA("TOLMAR_TEST_INSTANCE", context.identifier.c_str());
    const auto ui_thread = std::this_thread::get_id();
    bool on_ui_thread = false;
    std::vector<std::string> args;
    std::string cwd;
    std::string output;
    int launch_code = -2;
    std::thread launch;
    auto built =
        Builder::default_builder()
            .single_instance([&](AppHandle& app, const std::vector<std::string>& given, const std::string& folder) {
                on_ui_thread = std::this_thread::get_id() == ui_thread;
                args = given;
                cwd = folder;
                app.request_exit(0);
            })
            .setup([&](AppHandle&) -> Outcome<void> {
                launch = std::thread([&] {
                    launch_code = run_program(L"\"" + beside_test(L"shell_window_test.exe") +
                                                  L"\" --gtest_also_run_disabled_tests "
                                                  L"--gtest_filter=SingleInstance.DISABLED_second_launch",
                                              output);
                });
                return {};
            })
            .build(std::move(context));
    ASSERT_TRUE(built) << built.error();
    Watchdog watchdog(built->handle());
    EXPECT_EQ(built->run(), 0);
    if (launch.joinable()) {
        launch.join();
    }
    EXPECT_EQ(launch_code, 0) << output;
    EXPECT_TRUE(on_ui_thread);
    EXPECT_EQ(args, (std::vector<std::string>{"--show", "zürich"}));
    EXPECT_EQ(cwd, "C:\\launch");
}

} // namespace
} // namespace tolmar::shell
