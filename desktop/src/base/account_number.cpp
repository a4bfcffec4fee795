/*
 * Checks typed account numbers. Only digits, blanks and hyphens are allowed; the input is reduced
 * to its digits, which must be exactly 16 and pass the Luhn check.
 */
#include "base/account_number.h"

#include <algorithm>

namespace tolmar {
namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

} // namespace

std::string digits_only(std::string_view text) {
    std::string out;
    std::copy_if(text.begin(), text.end(), std::back_inserter(out), is_digit);
    return out;
}

bool passes_luhn_check(std::string_view digits) {
    int sum = 0;
    bool doubled = false; // the rightmost digit counts as it is
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
        int value = *it - '0';
        // Every second digit from the right is doubled, and 9 is subtracted from a two-digit
        // result. For 79927398713 the sum is 70, so it passes. An empty string sums to 0 and also
        // passes.
        if (doubled) {
            value *= 2;
            if (value > 9) {
                value -= 9;
            }
        }
        sum += value;
        doubled = !doubled;
    }
    return sum % 10 == 0;
}

std::optional<std::string> normalize_account_number(std::string_view input) {
    const bool allowed =
        std::all_of(input.begin(), input.end(), [](char c) { return is_digit(c) || c == ' ' || c == '-'; });
    if (!allowed) {
        return std::nullopt;
    }
    std::string digits = digits_only(input);
    if (digits.size() != 16 || !passes_luhn_check(digits)) {
        return std::nullopt;
    }
    return digits;
}

} // namespace tolmar
