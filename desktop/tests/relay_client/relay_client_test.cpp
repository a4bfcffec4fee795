/*
 * Tests the relay client against a local scripted HTTP server. Each case registers a reply for a
 * method and path, calls list_servers, connect or disconnect, and compares the error text or the
 * decoded value with what it expects. client_for builds a client that trusts the test CA and can
 * take a shorter timeout, and outcome turns a Result into an empty string on success or its error
 * message otherwise. A reply registered for a route replaces the earlier one, so a single server
 * serves every case in a loop.
 */
#include "relay_client/relay_client.h"

#include <string>

#include <gtest/gtest.h>

#include "support/test_server.h"

namespace tolmar {
namespace {

using namespace std::chrono_literals;
using test::ScriptedReply;
using test::TestServer;

// The second server has no tor member and still decodes; a missing city does not, as the status
// table below shows.
constexpr const char* servers_body =
    R"({"servers":[{"id":"se-1","name":"Stockholm 1","country_code":"se","city":"Stockholm","tor":true},)"
    R"({"id":"de-1","name":"Berlin 1","country_code":"de","city":"Berlin"}]})";
constexpr const char* peer_body =
    R"({"server_public_key":"K=","endpoint":"1.2.3.4:51820","assigned_ip":"10.0.0.2/32","dns":"10.0.0.1",)"
    R"("allowed_ips":["0.0.0.0/0"],"persistent_keepalive":25,"mtu":1420})";
constexpr const char* key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

RelayClient client_for(const std::string& base_url, std::chrono::milliseconds timeout = http_request_timeout) {
    return RelayClient(base_url, HttpClientSettings{timeout, test::test_ca_certificate()});
}

template <typename T> std::string outcome(const Result<T>& result) {
    return result ? std::string() : result.error().to_message();
}

// The server is destroyed when this function returns, so the URL points at a port where nothing
// listens.
std::string closed_base_url() {
    TestServer closed;
    return closed.base_url();
}

TEST(RelayClient, list_servers_statuses) {
    struct Case {
        int status;
        const char* body;
        const char* expected;
    };
    // Only statuses from 200 to 203 are tried here, and they decode a good body. 204 with an empty
    // body, an entry without city, and an object without servers all fail decoding. Other statuses
    // report the code and reason phrase; 599 has no reason phrase.
    const Case cases[] = {
        {200, servers_body, ""},
        {201, servers_body, ""},
        {203, servers_body, ""},
        {204, "", "service error: error decoding response body"},
        {200, R"({"servers":[{"id":"x","name":"n","country_code":"se"}]})",
         "service error: error decoding response body"},
        {200, "{}", "service error: error decoding response body"},
        {404, servers_body, "service error: list servers: status 404 Not Found"},
        {500, "", "service error: list servers: status 500 Internal Server Error"},
        {599, "", "service error: list servers: status 599 <unknown status code>"},
    };
    TestServer server;
    const auto client = client_for(server.base_url());
    for (const auto& c : cases) {
        server.on("GET", "/v1/servers", {.status = c.status, .body = c.body});
        EXPECT_EQ(outcome(client.list_servers()), c.expected) << c.status << " " << c.body;
    }
}

TEST(RelayClient, list_servers_in_the_relays_order) {
    TestServer server(TestServer::Tls::on);
    // Servers also decode from arrays in field order, with an optional fifth tor element. Order
    // and duplicates are kept exactly as the relay sent them.
    server.on("GET", "/v1/servers",
              {.body = R"({"servers":[["b","B","de","X"],["a","A","se","Y",true],["b","B","de","X"]]})"});
    const auto servers = client_for(server.base_url()).list_servers();
    ASSERT_TRUE(servers) << servers.error().to_message();
    ASSERT_EQ(servers->size(), 3u);
    EXPECT_EQ((*servers)[0], (Server{"b", "B", "de", "X", false}));
    EXPECT_EQ((*servers)[1], (Server{"a", "A", "se", "Y", true}));
    EXPECT_EQ((*servers)[2], (*servers)[0]);
    const auto request = server.requests().at(0);
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.header("user-agent"), "TolmarVPN-Desktop/0.1.0");
}

TEST(RelayClient, connect_sends_sorted_members_and_reads_only_200) {
    TestServer server;
    server.on("POST", "/v1/connect", {.body = peer_body});
    const auto client = client_for(server.base_url());
    // Quotes and backslashes in the arguments come out escaped in the JSON body, and the members
    // appear in sorted key order.
    const auto config = client.connect("acc \"1\"", key, "se\\1");
    ASSERT_TRUE(config) << config.error().to_message();
    EXPECT_EQ(config->mtu, 1420);
    EXPECT_EQ(config->allowed_ips, std::vector<std::string>{"0.0.0.0/0"});
    const auto request = server.requests().at(0);
    EXPECT_EQ(request.body,
              std::string(R"({"account_id":"acc \"1\"","client_public_key":")") + key + R"(","server_id":"se\\1"})");
    EXPECT_EQ(request.header("content-type"), "application/json");

    struct Case {
        int status;
        const char* body;
        const char* expected;
    };
    // Only 200 is decoded. 403 maps to AccountInactive whatever its body, 404 means an unknown
    // server, and a 200 body without mtu fails decoding.
    const Case cases[] = {
        {201, peer_body, "service error: connect: status 201 Created"},
        {204, "", "service error: connect: status 204 No Content"},
        {403, R"({"active":true})", "account is not active"},
        {404, peer_body, "service error: server not found"},
        {500, "", "service error: connect: status 500 Internal Server Error"},
        {599, "", "service error: connect: status 599 <unknown status code>"},
        {200,
         R"({"server_public_key":"K=","endpoint":"e","assigned_ip":"a","dns":"d","allowed_ips":[],)"
         R"("persistent_keepalive":25})",
         "service error: error decoding response body"},
        {200, "", "service error: error decoding response body"},
    };
    for (const auto& c : cases) {
        server.on("POST", "/v1/connect", {.status = c.status, .body = c.body});
        const auto result = client.connect("acc", key, "se-1");
        EXPECT_EQ(outcome(result), c.expected) << c.status;
        if (c.status == 403) {
            EXPECT_EQ(result.error().kind(), AppError::Kind::AccountInactive);
        }
    }
}

// disconnect succeeds only on 204; even 200 is reported as a service error.
TEST(RelayClient, disconnect_succeeds_only_on_204) {
    TestServer server;
    const auto client = client_for(server.base_url());
    const std::pair<int, const char*> cases[] = {
        {204, ""},
        {200, "service error: disconnect: status 200 OK"},
        {404, "service error: disconnect: status 404 Not Found"},
        {599, "service error: disconnect: status 599 <unknown status code>"},
    };
    for (const auto& [status, expected] : cases) {
        server.on("POST", "/v1/disconnect", {.status = status});
        EXPECT_EQ(outcome(client.disconnect(key, "se-1")), expected) << status;
    }
    EXPECT_EQ(server.requests().at(0).body,
              std::string(R"({"client_public_key":")") + key + R"(","server_id":"se-1"})");
}

TEST(RelayClient, bodies_not_to_be_read_are_not_waited_for) {
    TestServer server;
    // Every reply pauses 5 s partway through an 80-byte body. None of these statuses is one whose
    // body the client reads, so each call returns on the headers, and no reply ever finishes
    // sending.
    const ScriptedReply slow{.body = std::string(80, 'x'), .body_split = 1, .delay_in_body = 5s};
    auto reply = slow;
    reply.status = 200;
    server.on("POST", "/v1/disconnect", reply);
    reply.status = 201;
    server.on("POST", "/v1/connect", reply);
    reply.status = 503;
    server.on("GET", "/v1/servers", reply);
    const auto client = client_for(server.base_url());
    EXPECT_EQ(outcome(client.disconnect(key, "s")), "service error: disconnect: status 200 OK");
    EXPECT_EQ(outcome(client.connect("a", key, "s")), "service error: connect: status 201 Created");
    EXPECT_EQ(outcome(client.list_servers()), "service error: list servers: status 503 Service Unavailable");
    EXPECT_EQ(server.replies_completed(), 0u);
}

TEST(RelayClient, transport_failures) {
    TestServer server;
    server.on("GET", "/v1/servers", {.body = servers_body, .delay_before_headers = 30s});
    server.on("POST", "/v1/connect", {.body = peer_body, .body_split = 20, .delay_in_body = 30s});
    // With a 400 ms timeout, a stall before the headers is reported as a network error about
    // sending, but a stall inside the body is a service error about the body.
    const auto client = client_for(server.base_url(), 400ms);
    EXPECT_EQ(outcome(client.list_servers()),
              "network error: error sending request for url (" + server.base_url() + "/v1/servers)");
    EXPECT_EQ(outcome(client.connect("a", key, "s")),
              "service error: request or response body error for url (" + server.base_url() + "/v1/connect)");

    const auto gone = client_for(closed_base_url());
    EXPECT_EQ(outcome(gone.disconnect(key, "s")),
              "network error: error sending request for url (" + gone.base_url() + "/v1/disconnect)");

    TestServer untrusting(TestServer::Tls::on);
    // Without the test CA, the client's default roots reject the TLS server, and this is reported
    // as a sending failure.
    const RelayClient default_roots(untrusting.base_url());
    EXPECT_EQ(outcome(default_roots.list_servers()),
              "network error: error sending request for url (" + untrusting.base_url() + "/v1/servers)");

    // Blank, empty, schemeless and non-HTTP base URLs fail before any request, with the same
    // builder error for all three calls.
    for (const char* base : {" ", "", "relay.example", "ftp://relay.example"}) {
        const auto unusable = client_for(base);
        EXPECT_EQ(outcome(unusable.list_servers()), "network error: builder error") << base;
        EXPECT_EQ(outcome(unusable.connect("a", key, "s")), "network error: builder error") << base;
        EXPECT_EQ(outcome(unusable.disconnect(key, "s")), "network error: builder error") << base;
    }
}

} // namespace
} // namespace tolmar
