// Text helpers shared by both programs. Texts are UTF-8 std::string; UTF-16 appears only at the platform edge.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolmar {

bool is_valid_utf8(std::string_view bytes);

// Decodes bytes as UTF-8, replacing every invalid sequence (each maximal invalid subpart) with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Removes white space at both ends: ASCII (blank, \t, \n, \v, \f, \r) or every Unicode White_Space character.
// The input must be valid UTF-8 for the Unicode form.
std::string_view trim_ascii_whitespace(std::string_view text);
std::string_view trim_unicode_whitespace(std::string_view text);

// UTF-8 <-> UTF-16 (code units in host order). Invalid input (bad UTF-8, unpaired surrogates) gives none.
std::optional<std::u16string> utf8_to_utf16(std::string_view text);
std::optional<std::string> utf16_to_utf8(std::u16string_view text);

// Decimal ASCII digits only, optionally after one leading '+', within 0..2^64-1; anything else gives none.
std::optional<unsigned long long> parse_u64(std::string_view text, bool allow_plus = false);

// "%xx" (two hex digits, either case) becomes the byte it names; a "%" without two hex digits after it stays as
// it is. The result is bytes: decoded escapes need not form UTF-8.
std::string percent_decode(std::string_view text);

// One argument of a Windows command line as the C runtime's parser reads it back into `arg`: unchanged when it
// is not empty and holds no blank, tab, line feed, vertical tab or double quote; otherwise in double quotes,
// with backslashes doubled where they come before a quote and each quote escaped.
std::string quote_command_line_argument(std::string_view arg);

// An HTTP status as "404 Not Found": the code in decimal, a blank and its standard reason phrase, or
// "<unknown status code>" for a code without one.
std::string status_text(int code);

} // namespace tolmar
