// HTTPS clients for tests: built or failing the test, and trusting the test certificate authority if asked.
#pragma once

#include <chrono>
#include <utility>

#include <gtest/gtest.h>

#include "base/http_client.h"
#include "support/test_server.h"

namespace tolmar::test {

// A send's go-ahead that never calls a request off.
inline bool always(int) {
    return true;
}

// A client built from `settings`; a test failure when it cannot be built.
inline HttpClient client_with(HttpClientSettings settings = {}) {
    auto client = HttpClient::build(std::move(settings));
    EXPECT_TRUE(client) << client.error();
    return std::move(*client);
}

// A client that trusts the test certificate authority besides the built-in roots.
inline HttpClient trusting_client(std::chrono::milliseconds timeout = http_request_timeout) {
    return client_with(HttpClientSettings{timeout, test_ca_certificate()});
}

} // namespace tolmar::test
