/*
 * Wraps a cpp-httplib server, plain or TLS, behind a pimpl so the header stays free of httplib.
 * One catch-all handler records each request under mutex_, picks the script for its exact method
 * and path or the fallback, and writes that reply. Delays wait on a condition variable that the
 * destructor signals, so pending handlers end at once. The constructor registers handlers, binds,
 * starts the listening thread and waits until it runs, in that order.
 */
#include "support/test_server.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <httplib.h>

#include "platform/tests/support/wait_for.h"

namespace tolmar::test {
namespace {

// Reads the whole file in binary and aborts the test program when it cannot be opened.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        std::abort();
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Compares ASCII case-insensitively. The four-iterator std::equal is false on different lengths,
// so "Host" matches "host" but not "Hosts". The unsigned char cast keeps tolower defined for high
// bytes.
bool same_name(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

} // namespace

// Scans in received order, so a repeated header yields its first value.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (same_name(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

std::string test_ca_certificate() {
    return read_file(TOLMAR_TEST_CERT_DIR "/ca.pem");
}

class TestServer::Impl {
public:
    // The SSL server loads its certificate and key from TOLMAR_TEST_CERT_DIR, and is_valid checks
    // that setup worked.
    Impl(Tls tls, std::chrono::seconds keep_alive) : tls_(tls) {
        if (tls == Tls::on) {
            server_ = std::make_unique<httplib::SSLServer>(TOLMAR_TEST_CERT_DIR "/server.pem",
                                                           TOLMAR_TEST_CERT_DIR "/server.key");
        } else {
            server_ = std::make_unique<httplib::Server>();
        }
        if (!server_->is_valid()) {
            std::fprintf(stderr, "test server: cannot set up\n");
            std::abort();
        }
        const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
            handle(request, response);
        };
        // The pattern ".*" sends every path of these six methods to the one handler.
        server_->Get(".*", handler);
        server_->Post(".*", handler);
        server_->Put(".*", handler);
        server_->Delete(".*", handler);
        server_->Patch(".*", handler);
        server_->Options(".*", handler);
        // Without it, the reply's separate writes meet delayed ACKs and every kept-alive request costs 40 ms.
        server_->set_tcp_nodelay(true);
        // A nonpositive result means no port could be bound.
        port_ = server_->bind_to_any_port("127.0.0.1");
        if (port_ <= 0) {
            std::fprintf(stderr, "test server: cannot bind\n");
            std::abort();
        }
        server_->set_keep_alive_timeout(static_cast<time_t>(keep_alive.count()));
        // listen_after_bind serves until stop(). Polling is_running makes the constructor return
        // only once requests can be accepted.
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        if (!wait_for([this] { return server_->is_running(); })) {
            std::fprintf(stderr, "test server: does not start\n");
            std::abort();
        }
    }

    // stopping_ is set under the lock before notifying, so a handler in pause sees it whether it
    // is already waiting or just about to wait. This wakes delayed handlers before stop() and
    // join.
    ~Impl() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        server_->stop();
        thread_.join();
    }

    std::string base_url() const {
        return std::string(tls_ == Tls::on ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
    }
    int port() const { return port_; }

    void on(std::string method, std::string path, ScriptedReply reply) {
        std::lock_guard lock(mutex_);
        // Keyed by the exact pair, so a new script replaces the earlier one.
        scripts_[{std::move(method), std::move(path)}] = std::move(reply);
    }
    void on_any(ScriptedReply reply) {
        std::lock_guard lock(mutex_);
        fallback_ = std::move(reply);
    }
    std::vector<RecordedRequest> requests() const {
        std::lock_guard lock(mutex_);
        // Returns a copy, which the caller can read while server threads append.
        return requests_;
    }
    std::size_t request_count() const {
        std::lock_guard lock(mutex_);
        return requests_.size();
    }
    std::size_t replies_completed() const {
        std::lock_guard lock(mutex_);
        return completed_;
    }

private:
    // Waits `delay` or until the server stops; false when it stops.
    bool pause(std::chrono::milliseconds delay) {
        std::unique_lock lock(mutex_);
        // The predicate form returns true when stopping_ holds, even before the timeout. Negated,
        // that gives false on stop, so a 5-second delay ends at once when the server is destroyed.
        return !wake_.wait_for(lock, delay, [this] { return stopping_; });
    }

    void handle(const httplib::Request& request, httplib::Response& response) {
        ScriptedReply reply;
        {
            std::lock_guard lock(mutex_);
            // The request is recorded before any delay, so request_count includes replies still
            // being held back.
            RecordedRequest record{request.method, request.path, request.body, {}, request.remote_port};
            for (const auto& [key, value] : request.headers) {
                // httplib adds these itself; they are not what the client sent.
                if (key == "REMOTE_ADDR" || key == "REMOTE_PORT" || key == "LOCAL_ADDR" || key == "LOCAL_PORT") {
                    continue;
                }
                record.headers.emplace_back(key, value);
            }
            requests_.push_back(std::move(record));
            const auto script = scripts_.find({request.method, request.path});
            // The reply is copied under the lock, so a later on() cannot change a reply already in
            // progress.
            reply = script != scripts_.end() ? script->second : fallback_;
        }
        // When the server stops during the delay, no reply is set and nothing is counted as
        // completed.
        if (reply.delay_before_headers.count() > 0 && !pause(reply.delay_before_headers)) {
            return;
        }
        response.status = reply.status;
        for (const auto& [key, value] : reply.headers) {
            response.set_header(key, value);
        }
        if (reply.delay_in_body.count() == 0) {
            response.set_content(reply.body, reply.content_type);
            // Written once the handler returns; counted here, as nothing more can stop it but a broken socket.
            std::lock_guard lock(mutex_);
            ++completed_;
            return;
        }
        // The split is clamped to the body, so a 10-byte body with body_split 50 sends everything
        // before the pause.
        const std::size_t split = std::min(reply.body_split, reply.body.size());
        // The provider gets the full size, so Content-Length carries the whole body. reply is
        // captured by value because the provider runs after handle returns.
        response.set_content_provider(reply.body.size(), reply.content_type,
                                      [this, reply, split](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                          // Only the first call, at offset 0, sends the head, and
                                          // skips it when the split is 0.
                                          if (offset == 0 && split > 0 && !sink.write(reply.body.data(), split)) {
                                              return false;
                                          }
                                          if (!pause(reply.delay_in_body)) {
                                              return false;
                                          }
                                          // Resumes at the split, so a 10-byte body split at 4
                                          // sends bytes 0–3, pauses, then sends 4–9.
                                          const std::size_t from = std::max(offset, split);
                                          if (!sink.write(reply.body.data() + from, reply.body.size() - from)) {
                                              return false;
                                          }
                                          std::lock_guard lock(mutex_);
                                          // Counted only after the last byte is written, so
                                          // transfers that break off stay uncounted.
                                          ++completed_;
                                          return true;
                                      });
    }

    Tls tls_;
    std::unique_ptr<httplib::Server> server_;
    int port_ = 0;
    std::thread thread_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::map<std::pair<std::string, std::string>, ScriptedReply> scripts_;
    // Until on_any, unscripted requests get 404 with an empty text/plain body.
    ScriptedReply fallback_{.status = 404, .body = {}, .content_type = "text/plain"};
    std::vector<RecordedRequest> requests_;
    std::size_t completed_ = 0;
};

TestServer::TestServer(Tls tls, std::chrono::seconds keep_alive)
    : impl_(std::make_unique<Impl>(tls, keep_alive)) {}
TestServer::~TestServer() = default;

std::string TestServer::base_url() const {
    return impl_->base_url();
}
int TestServer::port() const {
    return impl_->port();
}
void TestServer::on(std::string method, std::string path, ScriptedReply reply) {
    impl_->on(std::move(method), std::move(path), std::move(reply));
}
void TestServer::on_any(ScriptedReply reply) {
    impl_->on_any(std::move(reply));
}
std::vector<RecordedRequest> TestServer::requests() const {
    return impl_->requests();
}
std::size_t TestServer::request_count() const {
    return impl_->request_count();
}
std::size_t TestServer::replies_completed() const {
    return impl_->replies_completed();
}

} // namespace tolmar::test
