// The HTTPS client's name look-ups, through a stand-in for the C library's getaddrinfo: Linux only, where a
// definition in the program takes the place of the shared library's.
#include "base/http_client.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <dlfcn.h>
#include <netdb.h>

#include <gtest/gtest.h>

#include "support/http_clients.h"
#include "support/test_server.h"
#include "platform/tests/support/wait_for.h"

// Name look-ups of hosts under ".held-lookup.test" block until a test lets them go (or 30 s pass); hosts under
// ".loopback.test" are 127.0.0.1; every other name resolves as usual. libcurl resolves names with getaddrinfo, so this
// definition stands in for the C library's in this test program.
namespace held_lookup {
std::mutex mutex;
std::condition_variable changed;
bool released = true;
int started = 0;
int finished = 0;

// Holds every look-up that starts from now on until release(), and counts afresh.
void hold() {
    const std::lock_guard lock(mutex);
    released = false;
    started = 0;
    finished = 0;
}
void release() {
    {
        const std::lock_guard lock(mutex);
        released = true;
    }
    changed.notify_all();
}
int count(const int& counter) {
    const std::lock_guard lock(mutex);
    return counter;
}

// Holds look-ups for the life of the object, and lets them go however the test ends.
struct Held {
    Held() { hold(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { release(); }
};
} // namespace held_lookup

// The C library declares getaddrinfo without noexcept (it is a cancellation point), so this
// definition has none either; nothing may leave it into libcurl all the same.
extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
    using Real = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
    const std::string_view name = node != nullptr ? node : "";
    if (name.ends_with(".loopback.test")) {
        return real("127.0.0.1", service, hints, res);
    }
    if (!name.ends_with(".held-lookup.test")) {
        return real(node, service, hints, res);
    }
    try {
        std::unique_lock lock(held_lookup::mutex);
        ++held_lookup::started;
        held_lookup::changed.wait_for(lock, std::chrono::seconds(30), [] { return held_lookup::released; });
        ++held_lookup::finished;
    } catch (...) {
        return EAI_FAIL;
    }
    return EAI_NONAME;
}

namespace tolmar {
namespace {

using namespace std::chrono_literals;
using test::always;
using test::client_with;
using test::TestServer;
using test::trusting_client;

TEST(HttpClient, https_refuses_a_trusted_certificate_for_another_host_name) {
    TestServer plain;
    plain.on_any({.status = 200, .body = "pong"});
    TestServer tls(TestServer::Tls::on);
    tls.on_any({.status = 200, .body = "pong"});
    const auto client = trusting_client();
    // The name leads to the server...
    ASSERT_TRUE(client.send(
        HttpRequest{"GET", "http://api.loopback.test:" + std::to_string(plain.port()) + "/", std::nullopt}, always));
    // ...but the server's certificate names only 127.0.0.1 and localhost.
    const std::string url = "https://api.loopback.test:" + std::to_string(tls.port()) + "/v1/servers";
    const auto reply = client.send(HttpRequest{"GET", url, std::nullopt}, always);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text(), "error sending request for url (" + url + ")");
    EXPECT_EQ(tls.request_count(), 0u);
}

TEST(HttpClient, deadline_during_a_name_look_up_does_not_wait_for_the_look_up) {
    TestServer server;
    server.on_any({.status = 200, .body = "pong"});
    const std::string url = "https://accounts.held-lookup.test/v1/accounts";
    const auto client = client_with({.timeout = 300ms});
    auto held = std::make_unique<held_lookup::Held>();
    const auto reply = client.send(HttpRequest{"POST", url, std::nullopt}, always);
    const int started = held_lookup::count(held_lookup::started);
    const int finished = held_lookup::count(held_lookup::finished);
    held.reset();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text(), "error sending request for url (" + url + ")");
    EXPECT_GE(started, 1);
    EXPECT_EQ(finished, 0) << "the request waited for the look-up to end";
    // The abandoned look-up still ends on its own.
    EXPECT_TRUE(test::wait_for(
        [] { return held_lookup::count(held_lookup::finished) == held_lookup::count(held_lookup::started); }));
    // And the client serves its next request as usual.
    const auto next = client.send(HttpRequest{"GET", server.base_url() + "/ping", std::nullopt}, always);
    ASSERT_TRUE(next) << next.error().text();
    EXPECT_EQ(next->body, std::string("pong"));
}

} // namespace
} // namespace tolmar
