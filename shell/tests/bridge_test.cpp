// The bridge's texts and its routing, apart from any web engine.
#include "shell/bridge.h"

#include <gtest/gtest.h>

#include <array>

#include "shell/testing/fake_app.h"

namespace tolmar {
// Declared in tolmar rather than tolmar::shell, so the calls below find that namespace's table of
// fixture page files.
const shell::EmbeddedAssetTable& fixture_page_assets();
}

namespace tolmar::shell {
namespace {

// parse_page_call accepts an object with a string "cmd", optional "args" that defaults to an empty
// object, and an optional non-negative integer "call" that stays empty when absent.
TEST(Bridge, page_calls_parse_or_are_malformed) {
    auto plain = parse_page_call(R"({"cmd":"echo","args":{"text":"hi"}})");
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(plain->command, "echo");
    EXPECT_EQ(plain->args["text"], "hi");
    EXPECT_FALSE(plain->call);
    auto numbered = parse_page_call(R"({"call":7,"cmd":"session_status"})");
    ASSERT_TRUE(numbered) << numbered.error();
    EXPECT_EQ(numbered->call, 7u);
    EXPECT_TRUE(numbered->args.is_object() && numbered->args.empty());
    // Empty text, an array, a bare string, no cmd, a numeric cmd, a negative or quoted call number
    // and an unterminated object all give the same single error text.
    for (const char* bad : {"", "[]", "\"cmd\"", R"({"args":{}})", R"({"cmd":1})", R"({"cmd":"x","call":-1})",
                            R"({"cmd":"x","call":"1"})", "{\"cmd\":\"x\""}) {
        auto parsed = parse_page_call(bad);
        ASSERT_FALSE(parsed) << bad;
        EXPECT_EQ(parsed.error(), "malformed shell call") << bad;
    }
}

// The native JSON is embedded as given: "b" stays before "a", so the value is not reordered on its
// way into the envelope.
TEST(Bridge, answers_and_events_keep_the_native_text) {
    EXPECT_EQ(answer_envelope(true, R"({"b":1,"a":2})"), R"({"ok":true,"value":{"b":1,"a":2}})");
    EXPECT_EQ(answer_envelope(false, R"("no")"), R"({"ok":false,"error":"no"})");
    EXPECT_EQ(posted_answer(3, true, "null"), R"({"call":3,"ok":true,"value":null})");
    EXPECT_EQ(posted_answer(4, false, R"({"code":"x","message":"y"})"),
              R"({"call":4,"ok":false,"error":{"code":"x","message":"y"}})");
    EXPECT_EQ(posted_event(9, R"({"event":"e","id":1,"payload":null})"),
              R"({"handler":9,"event":{"event":"e","id":1,"payload":null}})");
    // Each step of the property chain is guarded with &&, so the script does nothing on a page
    // that lacks window.__TOLMAR__ or its dispatch.
    EXPECT_EQ(event_script(9, "{}"),
              "window.__TOLMAR__&&window.__TOLMAR__.dispatch&&window.__TOLMAR__.dispatch(9,{});");
}

// Only https on the exact host is served: query and fragment are dropped, percent-escapes are
// decoded before lookup, and an unknown path falls back to the page, while a longer host, another
// host or plain http gets nothing.
TEST(Bridge, requests_are_served_only_under_the_origin) {
    const auto& table = fixture_page_assets();
    constexpr std::string_view origin = "https://tolmar.localhost/";
    struct Case {
        const char* address;
        const char* served; // null: nothing
    };
    for (const auto& c : std::array{Case{"https://tolmar.localhost/", "/index.html"},
                                    Case{"https://tolmar.localhost/index.html?x=1#top", "/index.html"},
                                    Case{"https://tolmar.localhost/%69ndex.html", "/index.html"},
                                    Case{"https://tolmar.localhost/no/such/file", "/index.html"},
                                    Case{"https://tolmar.localhost.example/index.html", nullptr},
                                    Case{"https://other.example/index.html", nullptr},
                                    Case{"http://tolmar.localhost/index.html", nullptr}}) {
        auto served = serve_page_request(&table, c.address, origin, "default-src 'self'");
        if (c.served == nullptr) {
            EXPECT_FALSE(served) << c.address;
        } else {
            ASSERT_TRUE(served) << c.address;
            EXPECT_EQ(served->path, c.served) << c.address;
        }
    }
    // With no asset table nothing is served, even at the origin itself.
    EXPECT_FALSE(serve_page_request(nullptr, "https://tolmar.localhost/", origin, ""));
}

TEST(Bridge, router_keeps_listeners_per_window_and_refuses_remote_pages) {
    AppContext context;
    // One capability grants core:default to windows labelled main; the Permissions test shows that
    // this covers only the event listen and unlisten commands.
    context.capabilities.push_back({"default", true, {"main"}, {"core:default"}});
    testing::FakeApp app;
    int handled = 0;
    // The handler counts its calls and resolves with "1"; the false flag leaves the test hook off,
    // so test:report reaches this handler instead of being taken by the router.
    BridgeRouter router(
        context,
        [&](AppHandle&, Invocation& call) {
            ++handled;
            call.responder.resolve("1");
            return true;
        },
        false);
    std::vector<std::pair<bool, std::string>> answers;
    // Routes one parsed call for a window, with document number 3 unless given, and returns the
    // answer its responder recorded.
    auto call = [&](const std::string& label, bool local, const char* text, std::uint64_t document = 3) {
        router.route(app, label, document, local, parse_page_call(text).value(),
                     Responder([&](bool ok, std::string json) { answers.emplace_back(ok, std::move(json)); }));
        return answers.back();
    };
    // The router answers listen itself with the new listener's id, counting from 1, without
    // calling the handler.
    EXPECT_EQ(call("main", true, R"({"cmd":"plugin:event|listen","args":{"event":"ping","handler":5}})"),
              std::make_pair(true, std::string("1")));
    // A remote page is refused with a JSON string error before its command is looked up.
    EXPECT_EQ(call("main", false, R"({"cmd":"session_status"})"),
              std::make_pair(false, std::string(R"("commands are only available to the app's own pages")")));
    // The window label other is not in the capability's windows, so listen is refused even for a
    // local page.
    EXPECT_EQ(call("other", true, R"({"cmd":"plugin:event|listen","args":{"event":"ping","handler":6}})").first, false);
    EXPECT_EQ(call("main", true, R"({"cmd":"test:report","args":{"text":"x"}})").first, true)
        << "the program's handler answers it when the test hook is off";
    // Only test:report reached the handler; the listens and the refusals were answered by the
    // router.
    EXPECT_EQ(handled, 1);
    // The next document of the same window subscribes with the same handler number: each delivery names the
    // document whose listener it is for.
    EXPECT_EQ(call("main", true, R"({"cmd":"plugin:event|listen","args":{"event":"ping","handler":5}})", 4),
              std::make_pair(true, std::string("2")));
    // Each listener of the event gets one delivery, in subscription order here, with the payload
    // wrapped together with the event name and that listener's id.
    auto deliveries = router.deliveries("ping", R"({"n":1})");
    ASSERT_TRUE(deliveries);
    ASSERT_EQ(deliveries->size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& delivery = (*deliveries)[i];
        EXPECT_EQ(delivery.window_label, "main");
        EXPECT_EQ(delivery.document, 3u + i);
        EXPECT_EQ(delivery.handler, 5u);
        EXPECT_EQ(delivery.message, R"({"event":"ping","id":)" + std::to_string(i + 1) + R"(,"payload":{"n":1}})");
    }
    // A payload that is not valid JSON yields no delivery list at all, rather than an empty one.
    EXPECT_FALSE(router.deliveries("ping", "{"));
    // Forgetting the window drops both of its listeners, so a later event yields an empty list,
    // not a failure.
    router.forget("main");
    EXPECT_TRUE(router.deliveries("ping", "null")->empty());
}

} // namespace
} // namespace tolmar::shell
