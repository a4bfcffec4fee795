/*
 * Tests the argument readers, the state registry, the responder and the capability check.
 * call_with builds an Invocation for window main whose responder records each answer into an
 * Answer, so a test can see whether and how a call was answered. The readers must reject a wrong
 * type rather than convert it, and their error texts name both the command and the argument.
 */
#include <gtest/gtest.h>

#include <array>

#include "shell/app_context.h"
#include "shell/invoke.h"

namespace tolmar::shell {
namespace {

// count shows how many times the responder fired, which must be exactly once per Invocation.
struct Answer {
    int count = 0;
    bool ok = false;
    std::string json;
};

// The responder holds answer by reference, so answer must outlive the Invocation, whose
// destruction can still answer.
Invocation call_with(std::string command, nlohmann::json args, Answer& answer) {
    return Invocation{std::move(command), std::move(args), Responder([&answer](bool ok, std::string json) {
                          ++answer.count;
                          answer.ok = ok;
                          answer.json = std::move(json);
                      }),
                      "main"};
}

TEST(Arguments, readers_accept_only_their_type) {
    Answer answer;
    // "number" and "text" are strings holding a number and a boolean word; the readers must not
    // convert them.
    auto call = call_with("login", {{"number", "1234"}, {"flag", true}, {"count", 1}, {"text", "true"}}, answer);
    EXPECT_EQ(string_arg(call, "number").value(), "1234");
    EXPECT_TRUE(bool_arg(call, "flag").value());
    struct Case {
        std::string_view key;
        bool as_bool;
        std::string_view error;
    };
    constexpr std::array cases{
        Case{"missing", false, "command `login`: missing argument `missing`"},
        Case{"count", false, "command `login`: argument `count` must be a string"},
        Case{"flag", false, "command `login`: argument `flag` must be a string"},
        Case{"text", true, "command `login`: argument `text` must be a boolean"},
        Case{"count", true, "command `login`: argument `count` must be a boolean"},
    };
    for (const auto& c : cases) {
        // A key that is absent or holds the wrong JSON type gives an error, even a boolean asked
        // for as a string.
        auto error = c.as_bool ? bool_arg(call, c.key).error() : string_arg(call, c.key).error();
        EXPECT_EQ(error, c.error) << c.key;
    }
    // When the arguments are an array rather than an object, every reader fails with one error
    // about the arguments as a whole.
    auto not_object = call_with("login", nlohmann::json::array(), answer);
    EXPECT_EQ(string_arg(not_object, "number").error(), "command `login`: arguments must be a JSON object");
}

TEST(Arguments, state_is_found_by_type) {
    StateRegistry registry;
    // A second value of the same type is refused and the first stays, so state_arg below finds 7.
    EXPECT_TRUE(registry.manage(std::make_shared<int>(7)));
    EXPECT_FALSE(registry.manage(std::make_shared<int>(8)));
    Answer answer;
    auto call = call_with("x", nlohmann::json::object(), answer);
    EXPECT_EQ(*state_arg<int>(registry, call, "state").value(), 7);
    // No double was registered, so the lookup by that type finds nothing.
    EXPECT_FALSE(state_arg<double>(registry, call, "state"));
}

TEST(Responder, answers_once_and_rejects_when_dropped) {
    Answer answer;
    {
        auto call = call_with("x", {}, answer);
        call.responder.resolve("1");
        // The reject after resolve is ignored: only the first answer is sent.
        call.responder.reject("2");
    }
    EXPECT_EQ(answer.count, 1);
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.json, "1");

    Answer dropped;
    { auto call = call_with("x", {}, dropped); }
    EXPECT_EQ(dropped.count, 1);
    EXPECT_FALSE(dropped.ok);

    Answer text;
    auto call = call_with("x", {}, text);
    // reject_text sends the text as a JSON string, escaping the inner quotes.
    call.responder.reject_text("say \"no\"");
    EXPECT_EQ(text.json, "\"say \\\"no\\\"\"");
}

TEST(Permissions, core_default_grants_event_commands_to_matching_local_windows) {
    std::vector<Capability> capabilities{{"default", true, {"main"}, {"core:default"}}};
    struct Case {
        std::string_view command;
        std::string_view label;
        bool local;
        bool allowed;
    };
    // Only the two event commands pass, only for the label main and a local page; the match is
    // exact, so a trailing space fails.
    constexpr std::array cases{
        Case{"plugin:event|listen", "main", true, true},   Case{"plugin:event|unlisten", "main", true, true},
        Case{"plugin:event|listen", "other", true, false}, Case{"plugin:event|listen", "main", false, false},
        Case{"plugin:window|close", "main", true, false},  Case{"plugin:event|listen ", "main", true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shell_command_allowed(capabilities, c.command, c.label, c.local), c.allowed)
            << c.command << " " << c.label << " " << c.local;
    }
    // * matches any run of characters, including none; a pattern without it must match the whole
    // label.
    EXPECT_TRUE(label_matches("ma*", "main"));
    EXPECT_TRUE(label_matches("*", ""));
    EXPECT_FALSE(label_matches("main", "main2"));
}

} // namespace
} // namespace tolmar::shell
