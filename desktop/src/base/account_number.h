// The form check of a typed account number: 16 ASCII digits whose last one is a Luhn check digit.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolmar {

// The ASCII digits 0-9 of `text`, in their order; every other byte is dropped.
std::string digits_only(std::string_view text);

// True when `digits` (ASCII digits only) has a Luhn sum that is a multiple of 10.
bool passes_luhn_check(std::string_view digits);

// The 16 digits of a well-formed number, or none. The input may hold blanks (U+0020) and hyphen-minus signs
// anywhere, which are dropped; any other character (a tab, another space or dash, a letter, a non-ASCII digit)
// makes it invalid.
std::optional<std::string> normalize_account_number(std::string_view input);

} // namespace tolmar
