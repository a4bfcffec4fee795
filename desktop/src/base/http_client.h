// The HTTPS client of the service clients, on libcurl.
//
// One HttpClient per service client. It keeps the connections it opened for later requests, shares name
// answers and TLS sessions among its requests, and makes one transfer per request, so one HttpClient may be
// used by many threads at once. Every request has one total deadline, counted from its start until its body has been
// read; TLS is verified against the root certificates built into the program only (the system's store is never
// consulted); every request carries the user agent. Redirects, proxies and HTTP versions stay at libcurl's
// defaults.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace tolmar {

inline constexpr std::string_view http_user_agent = "TolmarVPN-Desktop/0.1.0";
inline constexpr std::chrono::milliseconds http_request_timeout{15000};

struct HttpClientSettings {
    // The total deadline of each request.
    std::chrono::milliseconds timeout = http_request_timeout;
    // PEM certificates trusted besides the built-in roots. Only tests set it (for their own test CA).
    std::string extra_roots_pem{};
};

// A failure of the HTTP client. Its text is all anyone sees of it: the cause (the OS error, the time-out, a
// reader's message) is never part of it.
class HttpError {
public:
    enum class Kind {
        Builder,  // the request could not be built (an address that is not a usable absolute http(s) URL)
        Send,     // sending failed, or the deadline ended before the reply's header arrived
        Redirect, // following a redirection failed
        Body,     // reading the reply's body failed (the deadline ending inside the body included)
        Decode,   // the body did not decode into the expected record
    };

    // `url` is the request's address; empty for the failures that carry none (building, decoding).
    explicit HttpError(Kind kind, std::string url = {}) : kind_(kind), url_(std::move(url)) {}
    static HttpError decode() { return HttpError(Kind::Decode); }

    Kind kind() const { return kind_; }
    // "error sending request for url (https://...)", "builder error", "error decoding response body", ...
    std::string text() const;

    friend bool operator==(const HttpError&, const HttpError&) = default;

private:
    Kind kind_;
    std::string url_;
};

struct HttpRequest {
    std::string method = "GET";
    // The full address, used as given; it is parsed only when the request is made.
    std::string url;
    // Sent with "Content-Type: application/json" when set.
    std::optional<std::string> json_body;
};

struct HttpReply {
    int status = 0;
    // The whole body when it was asked for, or why reading it failed; empty when it was not asked for.
    tl::expected<std::string, HttpError> body;
};

class HttpClient {
public:
    // Builds a client; fails with libcurl's description when it cannot set itself up.
    [[nodiscard]] static tl::expected<HttpClient, std::string> build(HttpClientSettings settings = {});

    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;
    ~HttpClient();

    // Sends the request and waits for the final reply's status and headers. Then `read_body(status)` decides:
    // true reads the whole body (under the same deadline), false ends the transfer at once without waiting for
    // a single body byte. Fails when no reply header arrives. Blocks the calling thread; any thread.
    // `read_body` must not throw (it runs inside a libcurl callback; an exception counts as false).
    [[nodiscard]] tl::expected<HttpReply, HttpError> send(const HttpRequest& request,
                                                          const std::function<bool(int status)>& read_body) const;

    const HttpClientSettings& settings() const;

private:
    struct Shared;
    explicit HttpClient(std::unique_ptr<Shared> shared);

    std::unique_ptr<Shared> shared_;
};

// Writes "failed to build HTTP client: <text>" to standard error and ends the process at once, without
// unwinding, with a failure status.
[[noreturn]] void exit_on_http_client_build_failure(std::string_view text);

// The public root certificates built into the program, PEM.
std::string_view built_in_root_certificates();

} // namespace tolmar
