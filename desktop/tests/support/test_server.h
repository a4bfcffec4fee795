// An HTTP or HTTPS server on 127.0.0.1 (a free port picked at run time) that answers each request as the test
// scripts it, and records what it received.
//
//   tolmar::test::TestServer server(tolmar::test::TestServer::Tls::on);
//   server.on("POST", "/v1/connect", {.status = 200, .body = R"({"mtu":1420})"});
//   server.on_any({.status = 503});                       // every request without its own script
//   ... client pointed at server.base_url(), trusting test_ca_certificate() ...
//   EXPECT_EQ(server.requests().at(0).header("user-agent"), "...");
//
// Every member of ScriptedReply has a default, so designated initializers may name only what they change.
// Scripts may hold the header back (delay_before_headers) or stop in the middle of the body (body_split +
// delay_in_body). Delays end early when the server is destroyed, so no test waits for them. Handlers run on the
// server's own threads; every method may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolmar::test {

struct ScriptedReply {
    int status = 200;
    std::string body{};
    std::string content_type = "application/json";
    // Further response headers.
    std::vector<std::pair<std::string, std::string>> headers{};
    // Wait this long before sending anything.
    std::chrono::milliseconds delay_before_headers{0};
    // With delay_in_body: send the header and the first `body_split` bytes of the body, wait, send the rest.
    // The header always carries the full Content-Length.
    std::size_t body_split = 0;
    std::chrono::milliseconds delay_in_body{0};
};

struct RecordedRequest {
    std::string method;
    std::string path; // as the client sent it, query excluded
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // The client's port of the connection the request came on: equal for requests on one kept-alive connection.
    int remote_port = 0;

    // The value of the first header called `name` (any case), or none.
    std::optional<std::string> header(std::string_view name) const;
};

class TestServer {
public:
    enum class Tls { off, on };

    // Starts listening; aborts the test program when it cannot. An idle kept-alive connection is closed after
    // `keep_alive` (a second: each one holds a server thread, and stopping waits for them). A test whose client
    // keeps its connections across requests of many threads waits longer, so that a loaded machine's pause
    // between two requests does not close them all at once under the client.
    explicit TestServer(Tls tls = Tls::off, std::chrono::seconds keep_alive = std::chrono::seconds(1));
    // Ends pending delays, stops and joins the server.
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>", without a trailing slash.
    std::string base_url() const;
    int port() const;

    // The reply to requests with this method and exact path. Replaces an earlier script for the same pair.
    void on(std::string method, std::string path, ScriptedReply reply);
    // The reply to every request without a script of its own (at first: 404 with an empty body).
    void on_any(ScriptedReply reply);

    std::vector<RecordedRequest> requests() const;
    std::size_t request_count() const;
    // How many replies have been given in full. A reply with delay_in_body counts once its last body byte is
    // written, so a client that ends the transfer before that leaves it uncounted; others count when scripted.
    std::size_t replies_completed() const;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

// The PEM certificate of the test CA that signed the HTTPS server's certificate (for 127.0.0.1 and localhost).
std::string test_ca_certificate();

} // namespace tolmar::test
