/*
 * Serves JSON over HTTP for development: account routes (create, authenticate, status, referral
 * status) and relay routes (server list, connect, disconnect), installed on cpp-httplib servers.
 * Accounts and peers live in memory and are guarded by mutex_, and two preset accounts exist from
 * construction. Request bodies go through string_members, and every answer goes through reply or
 * reply_error. ServerThread runs one server's listen loop on its own thread: start waits until the
 * loop runs, and stop waits until the thread ends and joins it.
 */
#include "dev_services.h"

#include <httplib.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

namespace tolmar {

namespace {

using Json = nlohmann::ordered_json;

// Content type of every reply, including error replies.
constexpr std::string_view json_type = "application/json";

// The fields are views of string literals, so the whole table is a constant expression.
struct RelayServer {
    std::string_view id;
    std::string_view name;
    std::string_view country_code;
    std::string_view city;
    bool tor;
    std::string_view public_key;
    std::string_view endpoint;
};

// Endpoints lie in the documentation range 198.51.100.0/24: nothing real answers there.
constexpr std::array relay_servers{
    RelayServer{"se-sto-001", "Sweden 1", "SE", "Stockholm", false,
                "cRHL5yG0VSX0RFznLmwRvhkZqmr1hjTCqRtNkjMkPuQ=", "198.51.100.11:51820"},
    RelayServer{"de-fra-001", "Germany 1", "DE", "Frankfurt", false,
                "DG0MRVmTJtYVkrbJphiziJW01XXJq6TaOUNZIR4PJio=", "198.51.100.12:51820"},
    RelayServer{"nl-ams-001", "Netherlands 1", "NL", "Amsterdam", false,
                "6mrJF6YDi2K8lF+v25ONCw2CMkLtxh7PmHaRKBlOFOU=", "198.51.100.13:51820"},
    RelayServer{"ch-zrh-001", "Switzerland 1", "CH", "Zurich", false,
                "QMzO7r8WEN9xpGAXficnqqXOTqq2INzwLLiF/0In6Jk=", "198.51.100.14:51820"},
    RelayServer{"br-sao-001", "Brazil 1", "BR", "São Paulo", false,
                "hwxQXmtHtKjzmYh5oTfaa3wB6GVrw5L1a89gmpzvaS0=", "198.51.100.15:51820"},
    RelayServer{"us-nyc-001", "United States 1", "US", "New York", false,
                "GFV1eNL/TUWvUMEhK27KX+xnOVwjVK2zH37sMpEUXjA=", "198.51.100.16:51820"},
    RelayServer{"is-rey-tor-001", "Iceland Tor", "IS", "Reykjavík", true,
                "EV405807PGtzJxOWlg2QSLiQp0wpsAtcVOnXN8CVRNA=", "198.51.100.17:51820"},
};

// A new account is valid for this many days from the moment it is created.
constexpr int new_account_days = 30;

// Linear search of the fixed table; an unknown id gives nullptr.
const RelayServer* find_server(std::string_view id) {
    for (const auto& server : relay_servers) {
        if (server.id == id) {
            return &server;
        }
    }
    return nullptr;
}

// Formats the time in UTC as year-month-day, "T", hour:minute:second, "Z": 20 characters, which
// fit the 32-byte buffer. gmtime_r is the POSIX call.
std::string utc_text(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// The named string members of a JSON object body, or nothing when the body is not such an object.
template <std::size_t N>
std::optional<std::array<std::string, N>> string_members(const std::string& body,
                                                         const std::array<std::string_view, N>& keys) {
    // With exceptions turned off, malformed JSON parses to a discarded value, which is not an
    // object, so a bad body gives nullopt instead of throwing.
    const Json value = Json::parse(body, nullptr, false);
    if (!value.is_object()) {
        return std::nullopt;
    }
    std::array<std::string, N> found;
    for (std::size_t i = 0; i < N; ++i) {
        const auto member = value.find(keys[i]);
        // Every key is required and must hold a string; one missing or non-string member rejects
        // the whole body. Extra members are ignored.
        if (member == value.end() || !member->is_string()) {
            return std::nullopt;
        }
        found[i] = member->template get<std::string>();
    }
    return found;
}

// A WireGuard public key as the desktop program sends it: 32 bytes in standard Base64 with padding.
bool looks_like_public_key(std::string_view key) {
    // 32 bytes encode to 44 Base64 characters, of which exactly the last is padding.
    if (key.size() != 44 || key.back() != '=') {
        return false;
    }
    // Only the 43 characters before the padding are checked against the standard alphabet.
    for (const char c : key.substr(0, 43)) {
        const bool base64 =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
        if (!base64) {
            return false;
        }
    }
    return true;
}

void reply(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(body.dump(), std::string(json_type));
}

void reply_error(httplib::Response& res, int status, std::string_view message) {
    reply(res, status, Json{{"error", message}});
}

} // namespace

// Luhn check: walking from the rightmost digit, every second digit is doubled, and 9 is subtracted
// when the result exceeds 9. "18" passes: 8, plus 1 doubled to 2, makes 10. An empty text or any
// non-digit fails.
bool luhn_valid(std::string_view digits) {
    if (digits.empty()) {
        return false;
    }
    int sum = 0;
    bool doubled = false;
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
        if (*it < '0' || *it > '9') {
            return false;
        }
        int digit = *it - '0';
        if (doubled) {
            digit *= 2;
            if (digit > 9) {
                digit -= 9;
            }
        }
        sum += digit;
        doubled = !doubled;
    }
    return sum % 10 == 0;
}

// The generator is seeded once from std::random_device; the two preset accounts are stored under
// the preset numbers.
DevServices::DevServices() : random_(std::random_device{}()) {
    accounts_.emplace(preset_active_number, Account{
                                                .account_id = "5f0b1c9e2a7d4e83",
                                                .valid_until = "2031-03-31T23:59:59Z",
                                                .active = true,
                                                .last_payment_at = "2026-11-30T14:05:00Z",
                                                .referral_code = "CHAM7K2Q",
                                                .redemptions = 7,
                                                .rewards = {"FREE30-Q8ZT-M2KD"},
                                            });
    accounts_.emplace(preset_inactive_number, Account{
                                                  .account_id = "c41d9e0b7a2f5836",
                                                  .valid_until = "2025-01-31T00:00:00Z",
                                                  .active = false,
                                                  .last_payment_at = std::nullopt,
                                                  .referral_code = "TOLM3XPV",
                                                  .redemptions = 0,
                                                  .rewards = {},
                                              });
}

// Each character is drawn uniformly from the alphabet; every caller passes a non-empty one.
std::string DevServices::random_text(std::string_view alphabet, std::size_t length) {
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
        text += alphabet[pick(random_)];
    }
    return text;
}

std::string DevServices::issue_number() {
    for (;;) {
        // The first digit is never 0, so each number has 16 digits with no leading zero.
        std::string number = random_text("123456789", 1) + random_text("0123456789", 14);
        // The check digit is the one of ten that makes the whole number pass.
        for (char check = '0'; check <= '9'; ++check) {
            // Exactly one of the ten check digits makes the number pass, so the loop always
            // appends one.
            if (luhn_valid(number + check)) {
                number += check;
                break;
            }
        }
        // A number that collides with an existing account is drawn again.
        if (!accounts_.contains(number)) {
            return number;
        }
    }
}

// Writes the error reply itself (400 for a malformed body, 401 for an unknown number), so a caller
// that gets nullptr just returns.
const DevServices::Account* DevServices::find_by_number_body(const std::string& body, httplib::Response& res) const {
    const auto members = string_members(body, std::array<std::string_view, 1>{"account_number"});
    if (!members) {
        reply_error(res, 400, "expected {\"account_number\": string}");
        return nullptr;
    }
    const auto found = accounts_.find((*members)[0]);
    if (found == accounts_.end()) {
        reply_error(res, 401, "unknown account number");
        return nullptr;
    }
    return &found->second;
}

// Ids are not the map's key, so this scans every account.
const DevServices::Account* DevServices::find_by_id(std::string_view account_id) const {
    for (const auto& [number, account] : accounts_) {
        if (account.account_id == account_id) {
            return &account;
        }
    }
    return nullptr;
}

void DevServices::install_accounts(httplib::Server& server) {
    server.Post("/v1/accounts", [this](const httplib::Request&, httplib::Response& res) {
        const std::lock_guard lock(mutex_);
        std::string account_id;
        do {
            // The 16-hex-digit id is redrawn until no existing account uses it.
            account_id = random_text("0123456789abcdef", 16);
        } while (find_by_id(account_id) != nullptr);
        Account account{
            .account_id = account_id,
            .valid_until = utc_text(std::chrono::system_clock::now() + std::chrono::days(new_account_days)),
            .active = true,
            .last_payment_at = std::nullopt,
            .referral_code = random_text("ABCDEFGHJKLMNPQRSTUVWXYZ23456789", 8),
            .redemptions = 0,
            .rewards = {},
        };
        const std::string number = issue_number();
        // The reply is written before the account is stored, but both happen under the lock, so no
        // other request sees the gap.
        reply(res, 201, Json{{"account_number", number}, {"valid_until", account.valid_until}});
        accounts_.emplace(number, std::move(account));
    });

    server.Post("/v1/accounts/authenticate", [this](const httplib::Request& req, httplib::Response& res) {
        const std::lock_guard lock(mutex_);
        const Account* found = find_by_number_body(req.body, res);
        if (found == nullptr) {
            return;
        }
        const Account& account = *found;
        reply(
            res, 200,
            Json{{"account_id", account.account_id}, {"valid_until", account.valid_until}, {"active", account.active}});
    });

    server.Get(R"(/v1/accounts/([^/]+)/status)", [this](const httplib::Request& req, httplib::Response& res) {
        const std::lock_guard lock(mutex_);
        // matches[1] is the path segment between "accounts/" and "/status".
        const Account* account = find_by_id(req.matches[1].str());
        if (account == nullptr) {
            return reply_error(res, 404, "unknown account");
        }
        reply(res, 200,
              Json{{"account_id", account->account_id},
                   {"valid_until", account->valid_until},
                   {"active", account->active},
                   {"last_payment_at", account->last_payment_at ? Json(*account->last_payment_at) : Json(nullptr)}});
    });

    server.Post("/v1/referrals/status", [this](const httplib::Request& req, httplib::Response& res) {
        const std::lock_guard lock(mutex_);
        const Account* found = find_by_number_body(req.body, res);
        if (found == nullptr) {
            return;
        }
        const Account& account = *found;
        reply(res, 200,
              Json{{"referral_code", account.referral_code},
                   {"redemptions", account.redemptions},
                   {"rewards", account.rewards}});
    });
}

void DevServices::install_relay(httplib::Server& server) {
    // This route takes no lock, since the table is constant. Keys and endpoints are not listed;
    // they are only handed out by connect.
    server.Get("/v1/servers", [](const httplib::Request&, httplib::Response& res) {
        Json servers = Json::array();
        for (const auto& s : relay_servers) {
            servers.push_back(Json{
                {"id", s.id}, {"name", s.name}, {"country_code", s.country_code}, {"city", s.city}, {"tor", s.tor}});
        }
        reply(res, 200, Json{{"servers", std::move(servers)}});
    });

    server.Post("/v1/connect", [this](const httplib::Request& req, httplib::Response& res) {
        const auto body =
            string_members(req.body, std::array<std::string_view, 3>{"account_id", "client_public_key", "server_id"});
        // Checks run in this order: body and key shape (400), then server (404), then account
        // (403, both for an unknown account and for an inactive one).
        if (!body || !looks_like_public_key((*body)[1])) {
            return reply_error(res, 400, "expected {\"account_id\", \"client_public_key\", \"server_id\"} strings");
        }
        const auto& [account_id, client_key, server_id] = *body;
        const RelayServer* relay_server = find_server(server_id);
        if (relay_server == nullptr) {
            return reply_error(res, 404, "unknown server");
        }
        // The lock is taken only here, because the server table never changes.
        const std::lock_guard lock(mutex_);
        const Account* account = find_by_id(account_id);
        if (account == nullptr || !account->active) {
            return reply_error(res, 403, "account is not active");
        }
        // A key keeps its address when it connects again, to the same server or another.
        auto peer = peers_.find(client_key);
        if (peer == peers_.end()) {
            const std::uint32_t host = next_host_++;
            const std::string address =
                "10.64." + std::to_string((host >> 8) & 0xff) + "." + std::to_string(host & 0xff) + "/32";
            peer = peers_.emplace(client_key, Peer{server_id, address}).first;
        }
        // A key connecting again, whether new or known, is recorded against the server it
        // connected to this time.
        peer->second.server_id = server_id;
        reply(res, 200,
              Json{{"server_public_key", relay_server->public_key},
                   {"endpoint", relay_server->endpoint},
                   {"assigned_ip", peer->second.assigned_ip},
                   {"dns", "10.64.0.1"},
                   {"allowed_ips", Json::array({"0.0.0.0/0", "::/0"})},
                   {"persistent_keepalive", 25},
                   {"mtu", 1420}});
    });

    server.Post("/v1/disconnect", [this](const httplib::Request& req, httplib::Response& res) {
        const auto body = string_members(req.body, std::array<std::string_view, 2>{"client_public_key", "server_id"});
        if (!body) {
            return reply_error(res, 400, "expected {\"client_public_key\", \"server_id\"} strings");
        }
        const std::lock_guard lock(mutex_);
        const auto peer = peers_.find((*body)[0]);
        // A disconnect for a different server, or for an unknown key, changes nothing.
        if (peer != peers_.end() && peer->second.server_id == (*body)[1]) {
            // The address stays reserved for the key; only the session ends.
            peer->second.server_id.clear();
        }
        // The reply is 204 in every case that passed parsing, whether or not a session ended.
        res.status = 204;
    });
}

bool ServerThread::start(std::chrono::milliseconds limit) {
    // A second start does not launch another thread; it reports whether the running one has not
    // yet ended.
    if (thread_.joinable()) {
        return !ended_;
    }
    ended_ = false;
    failed_ = false;
    thread_ = std::thread([this] {
        // A failure to listen sets failed_ and calls on_failure_, both on the server thread.
        if (!server_.listen_after_bind()) {
            failed_ = true;
            if (on_failure_) {
                on_failure_();
            }
        }
        // ended_ is set last, so start and stop see the thread as finished only after any failure
        // callback has run.
        ended_ = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Polls every millisecond until the loop runs. If the thread ends first, or the limit passes,
    // stop joins it and start returns false.
    while (!server_.is_running()) {
        if (ended_ || std::chrono::steady_clock::now() >= deadline) {
            stop();
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void ServerThread::stop() {
    if (!thread_.joinable()) {
        return;
    }
    // The server's stop() is lost while its loop has not begun, so it is given once the loop runs. Ending can
    // take as long as the server's keep-alive limit, while it lets its open connections finish.
    constexpr auto ending_limit = std::chrono::seconds(30);
    const auto deadline = std::chrono::steady_clock::now() + ending_limit;
    bool stopped = false;
    // Waits for the thread to set ended_; this holds whether the loop ran and was stopped or the
    // listen call failed.
    while (!ended_) {
        if (!stopped && server_.is_running()) {
            server_.stop();
            stopped = true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            std::fprintf(stderr, "dev services: a server thread did not end within 30 s\n");
            // A thread still running after 30 seconds ends the whole process instead of blocking
            // forever.
            std::abort();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Joining leaves the thread non-joinable, so a later start launches a new one and a later stop
    // returns at once.
    thread_.join();
}

} // namespace tolmar
