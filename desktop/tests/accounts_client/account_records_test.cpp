/*
 * Checks the account records' JSON reading and writing: each deserialize takes either an object by
 * key names or a positional array, and refuses missing, mistyped, duplicate or trailing content;
 * serialize writes compact JSON in field order.
 */
#include "accounts_client/account_records.h"

#include <gtest/gtest.h>

namespace tolmar {
namespace {

// White space after the document and unknown members, nested ones included, are accepted, and
// member order does not matter; the account id keeps its spaces.
TEST(AccountRecords, auth_result_reads_strictly) {
    const auto auth = AuthResult::deserialize(R"({"valid_until":"2030-01-01T00:00:00Z","x":{"y":[1]},)"
                                              R"("active":true,"account_id":" Id "} )"
                                              "\r\n\t");
    ASSERT_TRUE(auth);
    EXPECT_EQ(*auth, (AuthResult{" Id ", "2030-01-01T00:00:00Z", true}));
    // An array gives the members by position, in the order account_id, valid_until, active.
    EXPECT_EQ(AuthResult::deserialize(R"(["a","b",false])"), (AuthResult{"a", "b", false}));
    // Each refused body breaks one rule: a missing member, active not a JSON true or false, a null
    // text, a repeated key, anything after the value but white space, or an array of the wrong
    // length; the empty text is refused as well.
    for (const char* refused : {
             R"({"account_id":"a","valid_until":"b"})",
             R"({"account_id":"a","valid_until":"b","active":"true"})",
             R"({"account_id":"a","valid_until":"b","active":1})",
             R"({"account_id":"a","valid_until":"b","active":null})",
             R"({"account_id":null,"valid_until":"b","active":true})",
             R"({"account_id":"a","valid_until":"b","active":true,"active":true})",
             R"({"account_id":"a","valid_until":"b","active":true}x)",
             R"({"account_id":"a","valid_until":"b","active":true},)",
             R"(["a","b"])",
             R"(["a","b",true,1])",
             "",
         }) {
        EXPECT_FALSE(AuthResult::deserialize(refused)) << refused;
    }
}

TEST(AccountRecords, status_result_last_payment_at_is_optional) {
    struct Case {
        const char* body;
        std::optional<std::string> last_payment_at;
    };
    // last_payment_at may be absent, null or a string, both as a key and as a fourth array
    // element.
    const Case cases[] = {
        {R"({"account_id":"a","valid_until":"v","active":false})", std::nullopt},
        {R"({"account_id":"a","valid_until":"v","active":false,"last_payment_at":null})", std::nullopt},
        {R"({"account_id":"a","valid_until":"v","active":false,"last_payment_at":"p"})", "p"},
        {R"(["a","v",false])", std::nullopt},
        {R"(["a","v",false,null])", std::nullopt},
        {R"(["a","v",false,"p"])", "p"},
    };
    for (const auto& c : cases) {
        const auto status = StatusResult::deserialize(c.body);
        ASSERT_TRUE(status) << c.body;
        EXPECT_EQ(status->last_payment_at, c.last_payment_at) << c.body;
    }
    // Without any one of the first three it is refused, though only last_payment_at is used later.
    for (const char* refused : {R"({"valid_until":"v","active":false,"last_payment_at":"p"})",
                                R"({"account_id":"a","active":false,"last_payment_at":"p"})",
                                R"({"account_id":"a","valid_until":"v","last_payment_at":"p"})",
                                R"({"account_id":"a","valid_until":"v","active":false,"last_payment_at":5})"}) {
        EXPECT_FALSE(StatusResult::deserialize(refused)) << refused;
    }
}

TEST(AccountRecords, status_result_written_compactly_in_order) {
    // Quotes and control characters are escaped on writing, and an absent last_payment_at is
    // written as null rather than left out.
    EXPECT_EQ((StatusResult{"a\"1", "v", true, std::nullopt}).serialize(),
              R"({"account_id":"a\"1","valid_until":"v","active":true,"last_payment_at":null})");
    EXPECT_EQ((StatusResult{"a", "v", false, "p\n"}).serialize(),
              R"({"account_id":"a","valid_until":"v","active":false,"last_payment_at":"p\n"})");
}

TEST(AccountRecords, created_account_needs_both_members) {
    EXPECT_EQ(CreatedAccount::deserialize(R"({"account_number":"4539578763621486","valid_until":"v"})"),
              (CreatedAccount{"4539578763621486", "v"}));
    // The account number must be a JSON string; the same digits as a number are refused.
    EXPECT_FALSE(CreatedAccount::deserialize(R"({"account_number":"4539578763621486"})"));
    EXPECT_FALSE(CreatedAccount::deserialize(R"({"account_number":4539578763621486,"valid_until":"v"})"));
}

TEST(AccountRecords, referral_status_reads_and_writes) {
    struct Case {
        const char* body;
        std::optional<ReferralStatus> expected;
        const char* written;
    };
    // Redemptions must be an integer within the signed 64-bit range: both ends pass, while 2^63,
    // one above the top, is refused, as are 1.0 and -0; a missing rewards list reads as empty and
    // is written out as [], while a null one is refused.
    const Case cases[] = {
        {R"({"referral_code":"R","redemptions":3})", ReferralStatus{"R", 3, {}},
         R"({"referral_code":"R","redemptions":3,"rewards":[]})"},
        {R"({"referral_code":"R","redemptions":-9223372036854775808,"rewards":["a","b\\"]})",
         ReferralStatus{"R", INT64_MIN, {"a", "b\\"}},
         R"({"referral_code":"R","redemptions":-9223372036854775808,"rewards":["a","b\\"]})"},
        {R"(["R",9223372036854775807])", ReferralStatus{"R", INT64_MAX, {}},
         R"({"referral_code":"R","redemptions":9223372036854775807,"rewards":[]})"},
        {R"({"referral_code":"R","redemptions":9223372036854775808})", std::nullopt, nullptr},
        {R"({"referral_code":"R","redemptions":1,"rewards":null})", std::nullopt, nullptr},
        {R"({"referral_code":"R","redemptions":1.0})", std::nullopt, nullptr},
        {R"({"referral_code":"R","redemptions":-0})", std::nullopt, nullptr},
        {R"({"referral_code":"R","redemptions":1,"rewards":[1]})", std::nullopt, nullptr},
        {R"({"referral_code":"R"})", std::nullopt, nullptr},
    };
    for (const auto& c : cases) {
        const auto status = ReferralStatus::deserialize(c.body);
        EXPECT_EQ(status, c.expected) << c.body;
        // Refused cases have no written form, so only a record that was read is written back.
        if (status && c.written != nullptr) {
            EXPECT_EQ(status->serialize(), c.written) << c.body;
        }
    }
}

} // namespace
} // namespace tolmar
