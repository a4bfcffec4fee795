#pragma once

// A local stand-in of the accounts service and the relay service, for running the desktop program and its
// end-to-end tests on one machine: plain HTTP on loopback, everything kept in memory, nothing on disk.
// It answers the requests the desktop program sends, in the shapes the program reads; it is a development
// tool, not part of the product.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
struct Response;
} // namespace httplib

namespace tolmar {

// Accounts present at every start, so that scripts and tests can sign in without creating one.
inline constexpr std::string_view preset_active_number = "4829103755620187";
inline constexpr std::string_view preset_inactive_number = "7305221988463302";

// True when `digits` is a non-empty run of ASCII digits whose last digit is its Luhn check digit.
[[nodiscard]] bool luhn_valid(std::string_view digits);

class DevServices {
public:
    DevServices();
    DevServices(const DevServices&) = delete;
    DevServices& operator=(const DevServices&) = delete;

    // Install the handlers of one service on a server. The servers may run on threads of their own and
    // answer many requests at once; the handlers share this object's state under its mutex, so the object
    // must outlive both servers.
    void install_accounts(httplib::Server& server);
    void install_relay(httplib::Server& server);

private:
    struct Account {
        std::string account_id;
        std::string valid_until;
        bool active = false;
        std::optional<std::string> last_payment_at;
        std::string referral_code;
        std::int64_t redemptions = 0;
        std::vector<std::string> rewards;
    };

    struct Peer {
        std::string server_id;
        std::string assigned_ip;
    };

    // Callers hold mutex_.
    std::string issue_number();
    std::string random_text(std::string_view alphabet, std::size_t length);
    const Account* find_by_id(std::string_view account_id) const;
    // The account named by a {"account_number": ...} request body, or null after answering 400 (a malformed
    // body) or 401 (an unknown number) on `res`.
    const Account* find_by_number_body(const std::string& body, httplib::Response& res) const;

    std::mutex mutex_;
    std::mt19937_64 random_;
    std::map<std::string, Account, std::less<>> accounts_; // by account number
    std::map<std::string, Peer, std::less<>> peers_;       // by client public key
    std::uint32_t next_host_ = 2;                          // last part of the next peer address in 10.64.0.0/16
};

// Serves one bound server on a thread of its own. The server's stop() does nothing until its accept loop has
// begun, so a stop that came too early would leave the thread accepting for good: start() waits until the
// loop runs, and stop() repeats the stop until the thread has ended.
class ServerThread {
public:
    // `on_failure` runs on the server's thread when its loop ends with a failure rather than a stop.
    explicit ServerThread(httplib::Server& server, std::function<void()> on_failure = {})
        : server_(server), on_failure_(std::move(on_failure)) {}
    ServerThread(const ServerThread&) = delete;
    ServerThread& operator=(const ServerThread&) = delete;
    ~ServerThread() { stop(); }

    // Starts serving; true once the server accepts connections, false when its loop failed or did not begin
    // within `limit` (the thread is then stopped again).
    [[nodiscard]] bool start(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Ends serving and joins the thread; safe to call more than once, and before or without start().
    void stop();
    // False when the server's loop ended with a failure rather than a stop.
    bool served_well() const { return !failed_; }

private:
    httplib::Server& server_;
    std::function<void()> on_failure_;
    std::thread thread_;
    std::atomic<bool> ended_ = false;
    std::atomic<bool> failed_ = false;
};

} // namespace tolmar
