/*
 * Checks split_command_line against fixed lines and their expected argument lists. It also checks
 * that arguments joined with quote_command_line_argument split back into the same list.
 */
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux/service_manager/command_line.h"

namespace tolmar {
namespace {

struct SplitCase {
    std::string_view line;
    std::vector<std::string> expected;
};

TEST(CommandLine, splits_by_the_windows_rules) {
    const std::array<SplitCase, 9> cases{{
        {"/bin/x", {"/bin/x"}},
        {"  /bin/x \t a  b ", {"/bin/x", "a", "b"}},
        {"\"/with blank/x\" /tunnelservice \"/a b/tolmar.conf\"",
         {"/with blank/x", "/tunnelservice", "/a b/tolmar.conf"}},
        {"a\\\\b c\\d", {"a\\\\b", "c\\d"}},
        {"\"a\\\"b\"", {"a\"b"}},
        {"\"a\\\\\" b", {"a\\", "b"}},
        {"\"\"", {""}},
        {"a\"b c\"d", {"ab cd"}},
        {"", {}},
    }};
    for (const auto& c : cases) {
        EXPECT_EQ(split_command_line(c.line), c.expected) << c.line;
    }
}

TEST(CommandLine, quoted_arguments_split_back_unchanged) {
    const std::vector<std::string> arguments{
        "plain", "", "with blank", "tab\there", "line\nfeed", "quote\"inside", "trailing\\", "back\\\\\"slash\\"};
    std::string line;
    for (const auto& argument : arguments) {
        line += (line.empty() ? "" : " ") + quote_command_line_argument(argument);
    }
    EXPECT_EQ(split_command_line(line), arguments) << line;
}

} // namespace
} // namespace tolmar
