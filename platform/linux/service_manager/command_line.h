// Windows command lines, which service registrations hold: one text that the started program splits into its
// arguments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/text.h" // quote_command_line_argument, which split_command_line reads back

namespace tolmar {

// Splits by the rules of the Microsoft C runtime: white space (blank, tab) separates arguments outside
// double quotes; 2n backslashes before a quote give n backslashes and the quote opens or closes quoting,
// 2n+1 give n backslashes and a literal quote; other backslashes stand for themselves.
std::vector<std::string> split_command_line(std::string_view line);

} // namespace tolmar
