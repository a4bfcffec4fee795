/*
 * Drives AccountsClient against a local TestServer that replays scripted replies and records each
 * request it receives. The operations table pairs each client call with its HTTP method, path and
 * a body the client can decode. It also wraps each call so that every test compares one string:
 * empty on success, otherwise the error's message. Tests register replies with server.on or on_any
 * before calling, then inspect server.requests() in arrival order, so the order of calls within a
 * test matters. The last two tests go through session_from_auth, which combines an AuthResult with
 * the status reply's last_payment_at.
 */
#include "accounts_client/accounts_client.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "commands/session_from_auth.h"
#include "support/test_server.h"

namespace tolmar {
namespace {

using namespace std::chrono_literals;
using test::ScriptedReply;
using test::TestServer;

// Success bodies shared by the tables. The status body repeats the auth fields and adds
// last_payment_at, and the referral body carries the rewards list that ReferralStatus compares.
constexpr const char* auth_body = R"({"account_id":"acc-1","valid_until":"2030-01-01","active":true})";
constexpr const char* status_body =
    R"({"account_id":"acc-1","valid_until":"2030-01-01","active":true,"last_payment_at":"2029-12-01"})";
constexpr const char* created_body = R"({"account_number":"4539578763621486","valid_until":"2030-01-01"})";
constexpr const char* referral_body = R"({"referral_code":"R1","redemptions":2,"rewards":["FREE"]})";

// Builds a client with the given base address and timeout, passing the test server's CA
// certificate as an extra root so the same helper works for plain and TLS test servers.
AccountsClient client_for(const std::string& base_url, std::chrono::milliseconds timeout = http_request_timeout) {
    return AccountsClient(base_url, HttpClientSettings{timeout, test::test_ca_certificate()});
}

// One operation, as the tables call it: its outcome as an error message, or "" on success.
struct Operation {
    const char* name;
    const char* method;
    const char* path;
    const char* good_body;
    std::function<std::string(const AccountsClient&)> call;
};

// Turns a Result into the string the tables compare: empty when it holds a value, otherwise the
// error's to_message text.
template <typename T> std::string outcome(const Result<T>& result) {
    return result ? std::string() : result.error().to_message();
}

// Order matters: the first test checks requests[i] against operations[i], and the status table's
// expected arrays follow this order.
const Operation operations[] = {
    {"authenticate", "POST", "/v1/accounts/authenticate", auth_body,
     [](const AccountsClient& c) { return outcome(c.authenticate("4539578763621486")); }},
    {"account_status", "GET", "/v1/accounts/acc-1/status", status_body,
     [](const AccountsClient& c) { return outcome(c.account_status("acc-1")); }},
    {"create_account", "POST", "/v1/accounts", created_body,
     [](const AccountsClient& c) { return outcome(c.create_account()); }},
    {"referral_status", "POST", "/v1/referrals/status", referral_body,
     [](const AccountsClient& c) { return outcome(c.referral_status("4539578763621486")); }},
};

// Message the client gives where a refused status maps to invalid credentials: 401 for
// authenticate and referral_status, 404 for account_status, as the status table shows.
const std::string not_found_credentials = "invalid account number or account not found";
// Message for a success status whose body fails to decode, whether it is empty, lacks fields or is
// not JSON.
const std::string malformed = "service error: malformed response: error decoding response body";

TEST(AccountsClient, requests_as_the_service_sees_them) {
    // TLS is on here, so the certificate passed by client_for is needed for every call.
    TestServer server(TestServer::Tls::on);
    for (const auto& op : operations) {
        server.on(op.method, op.path, {.status = 200, .body = op.good_body});
    }
    const auto client = client_for(server.base_url());
    // The number goes out raw, with a blank and quotes, so requests[0].body shows the client
    // neither normalizes it nor forgets to JSON-escape it.
    const auto auth = client.authenticate("4539 \"x\"");
    ASSERT_TRUE(auth) << auth.error().to_message();
    EXPECT_EQ(*auth, (AuthResult{"acc-1", "2030-01-01", true}));
    const auto status = client.account_status("acc-1");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->last_payment_at, "2029-12-01");
    const auto created = client.create_account();
    ASSERT_TRUE(created);
    EXPECT_EQ(created->account_number, "4539578763621486");
    const auto referral = client.referral_status("4539578763621486");
    ASSERT_TRUE(referral);
    EXPECT_EQ(*referral, (ReferralStatus{"R1", 2, {"FREE"}}));

    // Requests are recorded in the order the four calls above were made, which matches the
    // operations table.
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].body, R"({"account_number":"4539 \"x\""})");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    // The GET and the bodiless create_account POST carry an empty body, and create_account also
    // sends no content-type.
    EXPECT_EQ(requests[1].body, "");
    EXPECT_EQ(requests[2].body, "");
    EXPECT_FALSE(requests[2].header("content-type"));
    EXPECT_EQ(requests[3].body, R"({"account_number":"4539578763621486"})");
    for (std::size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].method, operations[i].method);
        EXPECT_EQ(requests[i].path, operations[i].path);
        EXPECT_EQ(requests[i].header("user-agent"), "TolmarVPN-Desktop/0.1.0");
        // No operation sends an authorization header.
        EXPECT_FALSE(requests[i].header("authorization"));
    }
}

// For each case, every operation is registered anew and called once; the outcome shows that the
// later server.on for a method and path is the reply served.
TEST(AccountsClient, statuses_of_every_operation) {
    struct Case {
        int status;
        bool good_body;
        // Expected message per operation, in the order of `operations`.
        std::array<std::string, 4> expected;
    };
    // Expected array for cases where all four operations give the same message.
    const auto same = [](const std::string& text) { return std::array<std::string, 4>{text, text, text, text}; };
    // Any 2xx status with a decodable body succeeds, while 204 with an empty body and 200 with
    // "{}" fail to decode. 401 and 404 mean invalid credentials only for some operations, and 429
    // has its own throttling message for all of them. Other statuses report the code and reason
    // phrase, and 599 shows the placeholder for a code with no known phrase.
    const Case cases[] = {
        {200, true, same("")},
        {201, true, same("")},
        {299, true, same("")},
        {204, false, same(malformed)},
        {200, false, same(malformed)},
        {401,
         false,
         {not_found_credentials, "service error: unexpected status 401 Unauthorized",
          "service error: unexpected status 401 Unauthorized", not_found_credentials}},
        {404,
         false,
         {"service error: unexpected status 404 Not Found", not_found_credentials,
          "service error: unexpected status 404 Not Found", "service error: unexpected status 404 Not Found"}},
        {429, true, same("service error: too many attempts, please wait a moment")},
        {500, true, same("service error: unexpected status 500 Internal Server Error")},
        {302, true, same("service error: unexpected status 302 Found")},
        {599, true, same("service error: unexpected status 599 <unknown status code>")},
    };
    TestServer server;
    const auto client = client_for(server.base_url());
    for (const auto& c : cases) {
        for (std::size_t i = 0; i < std::size(operations); ++i) {
            const auto& op = operations[i];
            server.on(op.method, op.path,
                      {.status = c.status, .body = c.good_body ? op.good_body : (c.status == 200 ? "{}" : "")});
            // The streamed name and status identify the failing cell of the table.
            EXPECT_EQ(op.call(client), c.expected[i]) << op.name << " " << c.status;
        }
    }
}

// Authenticate refuses a body with a missing field, a field of the wrong JSON type, trailing
// content after the object, or no JSON at all.
TEST(AccountsClient, undecodable_success_bodies) {
    TestServer server;
    const auto client = client_for(server.base_url());
    for (const char* body : {
             R"({"account_id":"a","valid_until":"v"})",
             R"({"account_id":"a","valid_until":"v","active":"true"})",
             R"({"account_id":"a","valid_until":"v","active":true} {})",
             "not json",
         }) {
        // Each pass replaces the registered reply with the next body.
        server.on("POST", "/v1/accounts/authenticate", {.status = 200, .body = body});
        EXPECT_EQ(outcome(client.authenticate("1")), malformed) << body;
    }
    // Unknown fields of any shape are ignored, and active false still decodes.
    server.on("POST", "/v1/accounts/authenticate",
              {.status = 200, .body = R"({"account_id":"a","valid_until":"v","active":false,"extra":[1,{}]})"});
    const auto auth = client.authenticate("1");
    ASSERT_TRUE(auth);
    EXPECT_FALSE(auth->active);
}

// On a throttled or refused status the client returns its error without reading the body. Each
// body here pauses five seconds partway, so reading it would let replies_completed count the
// reply.
TEST(AccountsClient, a_refused_or_throttled_reply_body_is_not_waited_for) {
    TestServer server;
    const ScriptedReply slow_body{.body = std::string(64, 'x'), .body_split = 1, .delay_in_body = 5s};
    for (const auto& [status, path, method] :
         {std::tuple{429, "/v1/accounts", "POST"}, std::tuple{401, "/v1/accounts/authenticate", "POST"},
          std::tuple{404, "/v1/accounts/acc-1/status", "GET"}}) {
        ScriptedReply reply = slow_body;
        reply.status = status;
        server.on(method, path, reply);
    }
    const auto client = client_for(server.base_url());
    EXPECT_EQ(outcome(client.create_account()), "service error: too many attempts, please wait a moment");
    EXPECT_EQ(outcome(client.authenticate("1")), not_found_credentials);
    EXPECT_EQ(outcome(client.account_status("acc-1")), not_found_credentials);
    // Zero completed replies shows the client waited for none of the three slow bodies.
    EXPECT_EQ(server.replies_completed(), 0u);
}

// Maps each transport failure to its message. No headers within the timeout and a closed port are
// send errors. A stalled body becomes a body error reported as a malformed response. An address or
// path that cannot form a request is a builder error.
TEST(AccountsClient, transport_failures) {
    TestServer server;
    server.on("POST", "/v1/accounts", {.status = 200, .body = created_body, .delay_before_headers = 30s});
    server.on("GET", "/v1/accounts/acc-1/status",
              {.status = 200, .body = status_body, .body_split = 10, .delay_in_body = 30s});
    // A 400ms timeout keeps the 30-second delays from being waited out.
    const auto client = client_for(server.base_url(), 400ms);
    EXPECT_EQ(outcome(client.create_account()),
              "network error: error sending request for url (" + server.base_url() + "/v1/accounts)");
    EXPECT_EQ(outcome(client.account_status("acc-1")),
              "service error: malformed response: request or response body error for url (" + server.base_url() +
                  "/v1/accounts/acc-1/status)");

    // The server is destroyed when the lambda returns, leaving a base address nothing answers on.
    const std::string gone = [] {
        TestServer closed;
        return closed.base_url();
    }();
    EXPECT_EQ(outcome(client_for(gone).authenticate("1")),
              "network error: error sending request for url (" + gone + "/v1/accounts/authenticate)");
    for (const auto& op : operations) {
        // A base address of a single blank fails to build for every operation.
        EXPECT_EQ(op.call(client_for(" ")), "network error: builder error") << op.name;
    }
    // The id goes into the path unchanged, so one that makes no address fails to build.
    EXPECT_EQ(outcome(client.account_status("a b")), "network error: builder error");
    // Nor can an id smuggle a header line into the request.
    EXPECT_EQ(outcome(client.account_status("a\r\nX-Injected: 1")), "network error: builder error");
}

// The base address and the path are concatenated without adjusting slashes: a trailing slash gives
// a doubled one, and a prefix path is kept.
TEST(AccountsClient, base_address_is_joined_as_written) {
    TestServer server;
    // on_any answers every method and path with the same reply.
    server.on_any({.status = 200, .body = created_body});
    ASSERT_TRUE(client_for(server.base_url() + "/").create_account());
    ASSERT_TRUE(client_for(server.base_url() + "/prefix").create_account());
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "//v1/accounts");
    EXPECT_EQ(requests[1].path, "/prefix/v1/accounts");
}

// session_from_auth keeps id, validity and active flag from the AuthResult and takes only
// last_payment_at from the status reply, even when the reply's other fields disagree.
TEST(SessionFromAuth, takes_only_last_payment_at_from_the_status_reply) {
    TestServer server;
    server.on(
        "GET", "/v1/accounts/acc-1/status",
        {.status = 200, .body = R"({"account_id":"other","valid_until":"1999","active":false,"last_payment_at":"p"})"});
    // The status request uses the account id from the AuthResult, which is why only the acc-1 path
    // is registered.
    const auto session = session_from_auth(client_for(server.base_url()), AuthResult{"acc-1", "2030", true});
    EXPECT_EQ(session, (StatusResult{"acc-1", "2030", true, "p"}));
}

// Any failure of the status call still yields a session built from the AuthResult with
// last_payment_at left empty. This covers an error status, a body that lacks required fields and
// an unreachable server.
TEST(SessionFromAuth, every_status_failure_gives_no_last_payment) {
    const ScriptedReply failures[] = {
        {.status = 404},
        {.status = 429},
        {.status = 500},
        {.status = 200, .body = R"({"last_payment_at":"p"})"},
    };
    TestServer server;
    const auto client = client_for(server.base_url());
    for (const auto& failure : failures) {
        server.on("GET", "/v1/accounts/acc-1/status", failure);
        EXPECT_EQ(session_from_auth(client, AuthResult{"acc-1", "2030", false}),
                  (StatusResult{"acc-1", "2030", false, std::nullopt}))
            << failure.status;
    }
    const std::string gone = [] {
        TestServer closed;
        return closed.base_url();
    }();
    EXPECT_EQ(session_from_auth(client_for(gone), AuthResult{"acc-1", "2030", true}),
              (StatusResult{"acc-1", "2030", true, std::nullopt}));
}

} // namespace
} // namespace tolmar
