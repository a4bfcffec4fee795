/*
 * Table-driven tests of the helper's request and answer files. The first test feeds texts to
 * HelperCommand::deserialize: it accepts an object with "action" and "nonce" in either order
 * (unknown members skipped) or a two-element array, and refuses everything else. The other two
 * tests check that HelperResult::to_json writes exact bytes, and that a failure's text cannot read
 * as a success.
 */
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "helper/command_files.h"

namespace tolmar {
namespace {

// One reading case: `expected` is empty when the text must be refused.
struct ReadCase {
    std::string_view name;
    std::string_view text;
    std::optional<HelperCommand> expected;
};

// Builds the expected request so table rows stay on one line; returns an engaged optional for
// direct comparison with `expected`.
std::optional<HelperCommand> request(std::string action, std::uint64_t nonce) {
    return HelperCommand{std::move(action), nonce};
}

TEST(HelperCommand, reads_requests_and_refuses_everything_else) {
    using namespace std::string_view_literals;
    // The count must equal the entries. More entries fail to compile; fewer leave
    // value-initialized rows with empty text and no expectation, which pass unnoticed. The nonce
    // bounds are those of std::uint64_t: 18446744073709551615 (2^64 − 1) is read, and one more is
    // refused rather than wrapped.
    const std::array<ReadCase, 37> cases{{
        {"keys in either order", R"({"nonce":5,"action":"up"})", request("up", 5)},
        {"desktop form", R"({"action":"down","nonce":1765800000123456789})", request("down", 1765800000123456789)},
        {"array form", R"(["up",5])", request("up", 5)},
        {"unknown members skipped", R"({"action":"up","nonce":5,"extra":[1,{"a":null}]})", request("up", 5)},
        {"unknown key twice", R"({"x":1,"action":"up","x":2,"nonce":5})", request("up", 5)},
        {"trailing line break", "{\"action\":\"up\",\"nonce\":5}\n", request("up", 5)},
        {"white space around", " \t\r\n{ \"action\" : \"up\" , \"nonce\" : 5 }  \r\n", request("up", 5)},
        {"escaped key and value", R"({"act\u0069on":"u\u0070","nonce":5})", request("up", 5)},
        {"any action text", R"({"action":"Up \"x\" \u00e9","nonce":5})", request("Up \"x\" \xC3\xA9", 5)},
        {"nonce zero is read", R"({"action":"up","nonce":0})", request("up", 0)},
        {"largest nonce", R"({"action":"up","nonce":18446744073709551615})", request("up", 18446744073709551615u)},
        {"quoted nonce", R"({"action":"up","nonce":"5"})", std::nullopt},
        {"negative nonce", R"({"action":"up","nonce":-5})", std::nullopt},
        {"negative zero", R"({"action":"up","nonce":-0})", std::nullopt},
        {"fraction", R"({"action":"up","nonce":5.0})", std::nullopt},
        {"exponent", R"({"action":"up","nonce":1e3})", std::nullopt},
        {"leading zero", R"({"action":"up","nonce":05})", std::nullopt},
        {"nonce too large", R"({"action":"up","nonce":18446744073709551616})", std::nullopt},
        {"nonce missing", R"({"action":"up"})", std::nullopt},
        {"action missing", R"({"nonce":5})", std::nullopt},
        {"action twice", R"({"action":"up","action":"down","nonce":5})", std::nullopt},
        {"action twice, once escaped", R"({"action":"up","\u0061ction":"down","nonce":5})", std::nullopt},
        {"nonce twice", R"({"action":"up","nonce":5,"nonce":5})", std::nullopt},
        {"action not a string", R"({"action":1,"nonce":5})", std::nullopt},
        {"action null", R"({"action":null,"nonce":5})", std::nullopt},
        {"array too long", R"(["up",5,6])", std::nullopt},
        {"array too short", R"(["up"])", std::nullopt},
        {"array in the wrong order", R"([5,"up"])", std::nullopt},
        {"text after the value", R"({"action":"up","nonce":5}x)", std::nullopt},
        {"second value", R"({"action":"up","nonce":5}{})", std::nullopt},
        {"form feed is no JSON white space", "{\"action\":\"up\",\"nonce\":5}\f", std::nullopt},
        {"empty file", "", std::nullopt},
        {"only white space", " \n", std::nullopt},
        {"byte-order mark", "\xEF\xBB\xBF{\"action\":\"up\",\"nonce\":5}", std::nullopt},
        {"invalid UTF-8 outside the value", "{\"action\":\"up\",\"nonce\":5} \xFF", std::nullopt},
        {"invalid UTF-8 inside the action", "{\"action\":\"u\xC3p\",\"nonce\":5}", std::nullopt},
        {"not an object or array", R"("up")", std::nullopt},
    }};
    for (const auto& c : cases) {
        const auto got = HelperCommand::deserialize(c.text);
        // ASSERT ends the test when presence differs, so `c.expected->` below is only reached when
        // both optionals hold a value.
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
        if (got) {
            EXPECT_EQ(got->action, c.expected->action) << c.name;
            EXPECT_EQ(got->nonce, c.expected->nonce) << c.name;
        }
    }
}

// One writing case: the result to serialize and the exact JSON text expected.
struct WriteCase {
    std::string_view name;
    HelperResult result;
    std::string_view expected;
};

TEST(HelperResult, writes_the_exact_bytes) {
    const std::array<WriteCase, 9> cases{{
        {"success", HelperResult::success(5), R"({"nonce":5,"ok":true})"},
        {"success never has an error", HelperResult{7, true, std::string("ignored")}, R"({"nonce":7,"ok":true})"},
        {"largest nonce", HelperResult::success(18446744073709551615u), R"({"nonce":18446744073709551615,"ok":true})"},
        {"empty failure text", HelperResult::failure(5, ""), R"({"nonce":5,"ok":false,"error":""})"},
        {"failure without a text", HelperResult{5, false, std::nullopt}, R"({"nonce":5,"ok":false,"error":""})"},
        {"quote, backslash, line feed", HelperResult::failure(5, "\"\\\n"),
         R"({"nonce":5,"ok":false,"error":"\"\\\n"})"},
        {"named and numbered controls", HelperResult::failure(1, std::string("\b\t\f\r\x01\x1f\0", 7)),
         R"({"nonce":1,"ok":false,"error":"\b\t\f\r\u0001\u001f\u0000"})"},
        {"slash, DEL and beyond ASCII unescaped", HelperResult::failure(1, "a/b\x7f\xC3\xA9\xEF\xBF\xBD"),
         "{\"nonce\":1,\"ok\":false,\"error\":\"a/b\x7f\xC3\xA9\xEF\xBF\xBD\"}"},
        {"ok:true inside the text", HelperResult::failure(3, R"(x"ok":true)"),
         R"({"nonce":3,"ok":false,"error":"x\"ok\":true"})"},
    }};
    // Compared as whole strings, so member order and the absence of spaces are checked as well.
    for (const auto& c : cases) {
        EXPECT_EQ(c.result.to_json(), c.expected) << c.name;
    }
}

TEST(HelperResult, failure_text_cannot_pass_for_success) {
    // The desktop program takes any text holding "ok":true as a success.
    const std::string json = HelperResult::failure(3, R"({"nonce":3,"ok":true})").to_json();
    EXPECT_EQ(json.find(R"("ok":true)"), std::string::npos) << json;
}

} // namespace
} // namespace tolmar
