/*
 * Checks that each AppError factory yields its code and a message prefixed by a kind-specific
 * label, even for an empty detail. serialize must write both as a JSON object, escaping quotes,
 * backslashes and line breaks and passing non-ASCII bytes through, while to_message returns the
 * unescaped text.
 */
#include "base/app_error.h"

#include <gtest/gtest.h>

namespace tolmar {
namespace {

TEST(AppError, codes_messages_and_json_form) {
    struct Case {
        AppError error;
        const char* json;
    };
    // from_http_error turns an HTTP error text into a network_error whose message keeps the text
    // after the label.
    const Case cases[] = {
        {AppError::invalid_account_number(), R"({"code":"invalid_account_number","message":"invalid account number"})"},
        {AppError::invalid_credentials(),
         R"({"code":"invalid_credentials","message":"invalid account number or account not found"})"},
        {AppError::account_inactive(), R"({"code":"account_inactive","message":"account is not active"})"},
        {AppError::tunnel(""), R"({"code":"tunnel_error","message":"tunnel error: "})"},
        {AppError::secure_store("x"), R"({"code":"secure_store_error","message":"secure storage error: x"})"},
        {AppError::from_http_error("error sending request for url (https://a/v1)"),
         R"j({"code":"network_error","message":"network error: error sending request for url (https://a/v1)"})j"},
        {AppError::service("q\"b\\n\nl\xC3\xA9"),
         "{\"code\":\"service_error\",\"message\":\"service error: q\\\"b\\\\n\\nl\xC3\xA9\"}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.serialize(), c.json);
    }
    EXPECT_EQ(AppError::service("q\"\n").to_message(), "service error: q\"\n");
}

} // namespace
} // namespace tolmar
