/*
 * Tests the compact JSON writer: which characters json_string escapes, and that JsonObjectWriter
 * keeps members in call order without blanks and inserts raw values unquoted.
 */
#include "common/json_writer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tolmar {
namespace {

TEST(JsonWriter, escapes_only_quote_backslash_and_control_characters) {
    EXPECT_EQ(json_string("a\"b\\c/\xC3\xA9"), "\"a\\\"b\\\\c/\xC3\xA9\"");
    EXPECT_EQ(json_string("\b\t\n\f\r"), R"("\b\t\n\f\r")");
    EXPECT_EQ(json_string(std::string("\x00\x01\x1f\x7f", 4)), "\"\\u0000\\u0001\\u001f\x7f\"");
}

TEST(JsonWriter, object_members_in_order_without_blanks) {
    JsonObjectWriter out;
    out.string("b", "x")
        .boolean("a", false)
        .integer("n", -9223372036854775807 - 1)
        .unsigned_integer("u", 18446744073709551615u);
    out.null("z").raw("list", json_array(std::vector<std::string>{"1", "[]"}));
    EXPECT_EQ(out.finish(),
              R"({"b":"x","a":false,"n":-9223372036854775808,"u":18446744073709551615,"z":null,"list":[1,[]]})");
    // A second finish starts again from an empty object.
    EXPECT_EQ(out.finish(), "{}");
    EXPECT_EQ(json_array({}), "[]");
}

} // namespace
} // namespace tolmar
