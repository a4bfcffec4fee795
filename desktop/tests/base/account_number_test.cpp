/*
 * Checks normalize_account_number and digits_only. normalize_account_number drops blanks and
 * hyphens anywhere in the input and accepts only exactly 16 ASCII digits with a correct check
 * digit, returning the digit string or nothing. digits_only keeps just the ASCII digits. In the
 * table, a null expected value marks a refused input.
 */
#include "base/account_number.h"

#include <string>

#include <gtest/gtest.h>

namespace tolmar {
namespace {

constexpr const char* valid = "4539578763621486";

struct Case {
    const char* name;
    const char* input;
    const char* expected; // nullptr: refused
};

TEST(AccountNumber, normalize_table) {
    // Only ASCII space and hyphen are dropped, and any other separator or non-ASCII character
    // makes the input refused. Length is counted after stripping, so a leading zero that makes 17
    // digits is refused even though the last 16 are valid.
    constexpr Case cases[] = {
        {"plain", "4539578763621486", valid},
        {"groups with blanks", "4539 5787 6362 1486", valid},
        {"groups with hyphens", "4539-5787-6362-1486", valid},
        {"blanks and hyphens mixed, around", "  -4539 -5787- 6362--1486 - ", valid},
        {"all zeros pass the check", "0000 0000 0000 0000", "0000000000000000"},
        {"tab inside", "4539\t5787636214 86", nullptr},
        {"line break at end", "4539578763621486\n", nullptr},
        {"no-break space",
         "4539\xC2\xA0"
         "578763621486",
         nullptr},
        {"en dash",
         "4539\xE2\x80\x93"
         "578763621486",
         nullptr},
        {"letter", "4539578763621486a", nullptr},
        {"full-width digit", "453957876362148\xEF\xBC\x96", nullptr},
        {"arabic-indic digit", "453957876362148\xD9\xA6", nullptr},
        {"plus sign", "+4539578763621486", nullptr},
        {"empty", "", nullptr},
        {"only blanks and hyphens", " - -  ", nullptr},
        {"15 digits", "453957876362148", nullptr},
        {"17 digits", "45395787636214860", nullptr},
        {"17 digits ending in a valid 16", "04539578763621486", nullptr},
        {"wrong check digit", "4539578763621487", nullptr},
    };
    for (const auto& c : cases) {
        const auto result = normalize_account_number(c.input);
        if (c.expected == nullptr) {
            EXPECT_FALSE(result) << c.name;
        } else {
            EXPECT_EQ(result, std::string(c.expected)) << c.name;
        }
    }
}

// Tries all 144 one-digit variants of the valid number (16 positions times 9 other digits), and
// the check must reject every one.
TEST(AccountNumber, any_single_digit_change_is_refused) {
    for (std::size_t i = 0; i < 16; ++i) {
        for (char d = '0'; d <= '9'; ++d) {
            std::string changed = valid;
            if (changed[i] == d) {
                continue;
            }
            changed[i] = d;
            EXPECT_FALSE(normalize_account_number(changed)) << changed;
        }
    }
}

TEST(AccountNumber, digits_only_keeps_ascii_digits_in_order) {
    // Letters, blanks, hyphens, tabs and the multibyte character are dropped, while the ASCII
    // digits keep their order.
    EXPECT_EQ(digits_only("a1 b-2\t3\xEF\xBC\x96"
                          "4"),
              "1234");
    EXPECT_EQ(digits_only(""), "");
}

} // namespace
} // namespace tolmar
