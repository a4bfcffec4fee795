/*
 * Tests HttpClient::send against TestServer replies, a SilentListener that never answers, and
 * unusable addresses. send takes an HttpRequest (method, full URL, optional body) and a predicate
 * on the status that decides whether the body is read; `always` reads every body. The reply holds
 * the status and a body that is itself a result, so a failure after the headers appears in the
 * body while the status still arrives. Each error has a kind (builder, send, redirect, body or
 * decode) and a text that names the URL where one applies.
 */
#include "base/http_client.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/http_clients.h"
#include "support/silent_listener.h"
#include "support/test_server.h"

namespace tolmar {
namespace {

using namespace std::chrono_literals;
using test::always;
using test::client_with;
using test::ScriptedReply;
using test::TestServer;
using test::trusting_client;

TEST(HttpClient, defaults_are_fifteen_seconds_and_the_built_in_roots_only) {
    const HttpClientSettings defaults;
    EXPECT_EQ(defaults.timeout, 15000ms);
    EXPECT_TRUE(defaults.extra_roots_pem.empty());
    EXPECT_EQ(http_user_agent, "TolmarVPN-Desktop/0.1.0");
    const auto roots = built_in_root_certificates();
    // Counts PEM blocks by their begin markers; more than 50 means a full set of roots is built
    // in.
    std::size_t count = 0;
    for (auto at = roots.find("-----BEGIN CERTIFICATE-----"); at != std::string_view::npos;
         at = roots.find("-----BEGIN CERTIFICATE-----", at + 1)) {
        ++count;
    }
    EXPECT_GT(count, 50u);
    // client_with without arguments uses the same default timeout.
    EXPECT_EQ(client_with().settings().timeout, 15000ms);
}

TEST(HttpClient, error_texts) {
    EXPECT_EQ(HttpError(HttpError::Kind::Builder).text(), "builder error");
    EXPECT_EQ(HttpError(HttpError::Kind::Send, "https://a.example/v1/x").text(),
              "error sending request for url (https://a.example/v1/x)");
    EXPECT_EQ(HttpError(HttpError::Kind::Redirect, "http://b/").text(), "error following redirect for url (http://b/)");
    EXPECT_EQ(HttpError(HttpError::Kind::Body, "http://b/").text(),
              "request or response body error for url (http://b/)");
    EXPECT_EQ(HttpError::decode().text(), "error decoding response body");
}

TEST(HttpClient, unusable_addresses_are_builder_errors) {
    const auto client = client_with();
    // Empty, blank or relative addresses, addresses without a scheme, schemes other than http and
    // https, and a host with a blank all fail before anything is sent.
    for (const char* url : {"", " ", " /v1/servers", "/v1/servers", "not a url", "api.example.com/v1",
                            "ftp://example.com/v1/servers", "file:///etc/passwd", "https://exa mple.com/v1"}) {
        const auto reply = client.send(HttpRequest{"GET", url, std::nullopt}, always);
        ASSERT_FALSE(reply) << url;
        EXPECT_EQ(reply.error().text(), "builder error") << url;
    }
}

TEST(HttpClient, request_as_the_server_sees_it) {
    TestServer server;
    server.on_any({.status = 201, .body = "ok"});
    const auto client = client_with();

    // The path goes out as given, doubled slash included, and the JSON body byte for byte.
    const auto posted =
        client.send(HttpRequest{"POST", server.base_url() + "//v1/x", std::string(R"({"a":"\u00e9"})")}, always);
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->status, 201);
    EXPECT_EQ(posted->body, std::string("ok"));
    const auto empty_post = client.send(HttpRequest{"POST", server.base_url() + "/v1/accounts", std::nullopt}, always);
    ASSERT_TRUE(empty_post);
    const auto get = client.send(HttpRequest{"GET", server.base_url() + "/v1/servers", std::nullopt}, always);
    ASSERT_TRUE(get);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.header("user-agent"), "TolmarVPN-Desktop/0.1.0") << request.path;
        EXPECT_EQ(request.header("accept"), "*/*") << request.path;
        EXPECT_FALSE(request.header("expect")) << request.path;
    }
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "//v1/x");
    EXPECT_EQ(requests[0].body, R"({"a":"\u00e9"})");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].body, "");
    // A POST without a body sends content-length 0 and no content-type; content-type appears only
    // when a body is given.
    EXPECT_EQ(requests[1].header("content-length"), "0");
    EXPECT_FALSE(requests[1].header("content-type"));
    EXPECT_EQ(requests[2].method, "GET");
    EXPECT_FALSE(requests[2].header("content-type"));
}

TEST(HttpClient, https_with_a_trusted_root) {
    TestServer server(TestServer::Tls::on);
    server.on("GET", "/v1/servers", {.status = 200, .body = R"({"servers":[]})"});
    // trusting_client passes where client_with fails on the same kind of server in the next test.
    const auto reply =
        trusting_client().send(HttpRequest{"GET", server.base_url() + "/v1/servers", std::nullopt}, always);
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, std::string(R"({"servers":[]})"));
}

TEST(HttpClient, untrusted_certificate_and_refused_connection_fail_to_send) {
    TestServer tls_server(TestServer::Tls::on);
    const std::string untrusted = tls_server.base_url() + "/v1/servers";
    const auto refused_url = [] {
        TestServer gone;
        return gone.base_url() + "/v1/servers";
    }();
    // An untrusted certificate and a refused connection give the same send-kind error naming the
    // URL.
    for (const auto& url : {untrusted, refused_url}) {
        const auto reply = client_with().send(HttpRequest{"GET", url, std::nullopt}, always);
        ASSERT_FALSE(reply) << url;
        EXPECT_EQ(reply.error().kind(), HttpError::Kind::Send);
        EXPECT_EQ(reply.error().text(), "error sending request for url (" + url + ")");
    }
    // The TLS server recorded no request, so the connection ended during the handshake.
    EXPECT_EQ(tls_server.request_count(), 0u);
}

TEST(HttpClient, deadline_before_the_header_is_a_send_failure) {
    TestServer server;
    server.on_any({.status = 200, .body = "{}", .delay_before_headers = 30s});
    const std::string url = server.base_url() + "/v1/servers";
    // 300ms against 30s: the deadline passes before any headers arrive.
    const auto reply = client_with({.timeout = 300ms}).send(HttpRequest{"GET", url, std::nullopt}, always);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text(), "error sending request for url (" + url + ")");
}

TEST(HttpClient, deadline_while_connecting_or_waiting_for_the_status_is_a_send_failure) {
    // https: the TLS handshake never completes; http: the request is sent and no status ever comes.
    const test::SilentListener listener;
    // Both schemes use the same listener, which stalls at a different stage for each.
    for (const char* scheme : {"https", "http"}) {
        const std::string url = std::string(scheme) + "://127.0.0.1:" + std::to_string(listener.port()) + "/v1/x";
        const auto reply = trusting_client(300ms).send(HttpRequest{"POST", url, std::string("{}")}, always);
        ASSERT_FALSE(reply) << url;
        EXPECT_EQ(reply.error().text(), "error sending request for url (" + url + ")");
    }
}

TEST(HttpClient, deadline_inside_the_body_is_a_body_failure) {
    TestServer server(TestServer::Tls::on);
    server.on_any({.status = 200, .body = R"({"servers":[]})", .body_split = 5, .delay_in_body = 30s});
    const std::string url = server.base_url() + "/v1/servers";
    // The budget covers the connection, the TLS handshake and the status on a loaded machine; the body's second
    // half comes only long after it.
    const auto reply = trusting_client(3s).send(HttpRequest{"GET", url, std::nullopt}, always);
    // The status arrives in time, so send succeeds and the stalled body is reported through
    // reply->body instead.
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    ASSERT_FALSE(reply->body);
    EXPECT_EQ(reply->body.error().text(), "request or response body error for url (" + url + ")");
}

TEST(HttpClient, a_body_not_asked_for_is_not_waited_for) {
    TestServer server;
    // The body comes only after a pause, well inside the deadline: a client that stayed for it would see the
    // reply completed.
    server.on_any({.status = 429, .body = std::string(100, 'x'), .body_split = 10, .delay_in_body = 5s});
    std::vector<int> seen;
    // The predicate sees the status once and declines the body, so send returns an empty body
    // without reading it.
    const auto reply =
        client_with().send(HttpRequest{"POST", server.base_url() + "/v1/x", std::string("{}")}, [&seen](int status) {
            seen.push_back(status);
            return false;
        });
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 429);
    EXPECT_EQ(reply->body, std::string());
    EXPECT_EQ(seen, std::vector<int>{429});
    // No reply was served to completion, so the client did not stay for the delayed body.
    EXPECT_EQ(server.replies_completed(), 0u);
}

TEST(HttpClient, no_content_reply_reads_an_empty_body) {
    TestServer server;
    // A 204 reply without a body reads as an empty body, not an error.
    server.on_any({.status = 204});
    const auto reply = client_with().send(HttpRequest{"GET", server.base_url() + "/", std::nullopt}, always);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 204);
    EXPECT_EQ(reply->body, std::string());
}

TEST(HttpClient, one_client_serves_many_threads_at_once) {
    // The client goes before the server, closing its connections, so the long keep-alive costs no wait.
    TestServer server(TestServer::Tls::on, std::chrono::seconds(30));
    server.on_any({.status = 200, .body = "pong"});
    const auto client = trusting_client();
    std::atomic<int> good{0};
    std::mutex failures_lock;
    std::vector<std::string> failures;
    std::vector<std::thread> threads;
    // Eight threads each send five requests through one const client; all 40 must succeed, and the
    // first failure's text goes into the message.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                const auto reply = client.send(HttpRequest{"GET", server.base_url() + "/ping", std::nullopt}, always);
                if (reply && reply->status == 200 && reply->body && *reply->body == "pong") {
                    ++good;
                    continue;
                }
                const std::lock_guard lock(failures_lock);
                // Records the error text, or the unexpected status and body when send itself
                // succeeded.
                failures.push_back(!reply ? reply.error().text()
                                          : "status " + std::to_string(reply->status) + ", body " +
                                                (reply->body ? *reply->body : std::string("(none)")));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(good.load(), 40) << "first failure: " << (failures.empty() ? std::string() : failures.front());
}

TEST(HttpClient, later_requests_reuse_the_connection_the_client_keeps_open) {
    // The same check runs against a plain and a TLS server.
    for (const auto tls : {TestServer::Tls::off, TestServer::Tls::on}) {
        TestServer server(tls);
        server.on_any({.status = 200, .body = "pong"});
        const auto client = trusting_client();
        for (int i = 0; i < 3; ++i) {
            const auto reply = client.send(HttpRequest{"GET", server.base_url() + "/ping", std::nullopt}, always);
            ASSERT_TRUE(reply) << reply.error().text();
        }
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 3u);
        // An unchanged client port across the three requests shows that one connection served all
        // of them.
        EXPECT_EQ(requests[1].remote_port, requests[0].remote_port) << server.base_url();
        EXPECT_EQ(requests[2].remote_port, requests[0].remote_port) << server.base_url();
    }
}

TEST(HttpClientDeathTest, failed_build_ends_the_process_with_its_text) {
    // The threadsafe style runs the death test in a freshly started copy of the test binary
    // instead of a fork of this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The process must exit with EXIT_FAILURE after writing exactly this one line, with the given
    // text after the prefix.
    EXPECT_EXIT(exit_on_http_client_build_failure("out of handles"), testing::ExitedWithCode(EXIT_FAILURE),
                "^failed to build HTTP client: out of handles\n$");
}

} // namespace
} // namespace tolmar
