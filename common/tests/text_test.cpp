/*
 * Checks the helpers of common/text.h against fixed pairs of input and expected output. Each
 * table-driven test streams its input after a failed check, so the failing case is named.
 */
#include "common/text.h"

#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

namespace tolmar {
namespace {

TEST(Text, utf8_lossy_replaces_each_maximal_invalid_subpart) {
    EXPECT_EQ(utf8_lossy("ok \xC3\xA9"), "ok \xC3\xA9");
    // A truncated three-byte sequence is one replacement; a stray continuation byte is one more.
    EXPECT_EQ(utf8_lossy("a\xE2\x82z\x80"), "a\xEF\xBF\xBDz\xEF\xBF\xBD");
    // Surrogates encoded in UTF-8 and overlong forms are invalid byte by byte.
    EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(utf8_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
    // An F4 lead followed by 90 is past the 0x8F ceiling that utf8_sequence sets for that lead,
    // while F4 8F BF BF is the highest four-byte form it accepts.
    EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));
    EXPECT_TRUE(is_valid_utf8("\xF4\x8F\xBF\xBF"));
}

TEST(Text, trims) {
    EXPECT_EQ(trim_ascii_whitespace(" \t\r\n\v\fx y\n"), "x y");
    // The ASCII trim looks at single bytes, so a non-ASCII leading byte stops it at once.
    EXPECT_EQ(trim_ascii_whitespace("\xC2\xA0x"), "\xC2\xA0x");
    // No-break space, ideographic space and line separator count as Unicode white space.
    EXPECT_EQ(trim_unicode_whitespace("\xC2\xA0\xE3\x80\x80 x\xE2\x80\xA8"), "x");
    EXPECT_EQ(trim_unicode_whitespace("\xC3\xA9"), "\xC3\xA9");
    EXPECT_EQ(trim_unicode_whitespace("  "), "");
}

TEST(Text, utf16_round_trip_and_refusals) {
    EXPECT_EQ(utf8_to_utf16("a\xF0\x9F\x98\x80"), std::u16string(u"a\U0001F600"));
    EXPECT_EQ(utf16_to_utf8(u"a\U0001F600"), "a\xF0\x9F\x98\x80");
    // A high surrogate with no partner and a lone low surrogate are both refused, not replaced.
    EXPECT_FALSE(utf16_to_utf8(std::u16string(1, char16_t{0xD800})));
    EXPECT_FALSE(utf16_to_utf8(std::u16string(1, char16_t{0xDC00})));
    // 0xFF can never lead a sequence, so conversion fails on the first byte.
    EXPECT_FALSE(utf8_to_utf16("\xFF"));
}

TEST(Text, percent_decode_takes_only_complete_escapes) {
    // "%%41" keeps the first '%' because the character after it is not hex. "%2541" is decoded
    // once, so the '%' it produces does not start a new escape.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/index.html", "/index.html"},
        {"/%69ndex.html", "/index.html"},
        {"%2f%2F", "//"},
        {"/z%C3%BCrich", "/z\xC3\xBCrich"},
        {"%00", std::string_view("\0", 1)},
        {"%41%", "A%"},
        {"%4", "%4"},
        {"%zz%4g", "%zz%4g"},
        {"%%41", "%A"},
        {"%2541", "%41"},
    };
    for (const auto& [escaped, decoded] : cases) {
        EXPECT_EQ(percent_decode(escaped), decoded) << escaped;
    }
}

TEST(Text, command_line_arguments_read_back_as_written) {
    // The last case holds no blank, so it is left unquoted and its trailing backslash stays
    // single.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"repair", "repair"},
        {"", "\"\""},
        {"C:\\Program Data\\x", "\"C:\\Program Data\\x\""},
        {"a\tb", "\"a\tb\""},
        {"say \"hi\"\\x\\", "\"say \\\"hi\\\"\\x\\\\\""},
        {"C:\\dir\\", "C:\\dir\\"},
    };
    for (const auto& [arg, quoted] : cases) {
        EXPECT_EQ(quote_command_line_argument(arg), quoted) << arg;
    }
}

TEST(Text, status_text) {
    EXPECT_EQ(status_text(404), "404 Not Found");
    EXPECT_EQ(status_text(201), "201 Created");
    EXPECT_EQ(status_text(429), "429 Too Many Requests");
    EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

} // namespace
} // namespace tolmar
