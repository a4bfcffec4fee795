/*
 * Exercises DevServices over real loopback HTTP. Each test gets a fresh fixture with new accounts
 * and relay servers bound to free ports, each served on a ServerThread and reached through clients
 * with short timeouts. So each test sees the preset accounts and nothing an earlier test created.
 * The tests cover the Luhn rule, a ServerThread stop that comes right after start, and the
 * statuses and JSON shapes of the account, referral, server-list and connect endpoints. The post
 * and get helpers reduce each exchange to a status and a parsed reply, with -1 when no reply
 * arrived.
 */
#include "dev_services.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <array>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

namespace tolmar {
namespace {

using Json = nlohmann::json;

// Client public key that connect accepts; peers are kept by key, so this value must get back the
// same assigned_ip on later connects.
const std::string active_key = "mB0a7y3TNRkzsyIoaSnMjlSzGZlScPmfp3aNV5ZAZRM=";

// Both services on free loopback ports, served by threads of their own for the length of one test.
class DevServicesTest : public ::testing::Test {
protected:
    // Handlers go in before binding and serving, and both servers are bound before either starts;
    // a failed ASSERT here ends SetUp, and gtest then skips the test body.
    void SetUp() override {
        services_.install_accounts(accounts_server_);
        services_.install_relay(relay_server_);
        const int accounts_port = accounts_server_.bind_to_any_port("127.0.0.1");
        const int relay_port = relay_server_.bind_to_any_port("127.0.0.1");
        ASSERT_GT(accounts_port, 0);
        ASSERT_GT(relay_port, 0);
        // Both serve before the test begins, also the one it never calls, so stopping them always takes effect.
        ASSERT_TRUE(accounts_thread_.start());
        ASSERT_TRUE(relay_thread_.start());
        accounts_ = client(accounts_port);
        relay_ = client(relay_port);
    }

    // Joins both serving threads while the servers and DevServices still exist; the ServerThread
    // destructors stop again later, which stop allows.
    void TearDown() override {
        accounts_thread_.stop();
        relay_thread_.stop();
    }

    // A client whose requests end within seconds, whatever the server does.
    static std::unique_ptr<httplib::Client> client(int port) {
        // Keeps a hung or stopped server from blocking a test: connecting gives up after 5
        // seconds, reading and writing after 10.
        auto out = std::make_unique<httplib::Client>("127.0.0.1", port);
        out->set_connection_timeout(5);
        out->set_read_timeout(10);
        out->set_write_timeout(10);
        return out;
    }

    // POST a JSON body; the status and the parsed reply (null when the reply is not JSON).
    static std::pair<int, Json> post(httplib::Client& client, const std::string& path, const Json& body) {
        const auto res = client.Post(path, body.dump(), "application/json");
        // A null result means no reply arrived at all (no connection or a timeout); it becomes
        // status -1, so the caller's status assertion fails plainly instead of dereferencing.
        if (!res) {
            return {-1, nullptr};
        }
        return {res->status, Json::parse(res->body, nullptr, false)};
    }

    static std::pair<int, Json> get(httplib::Client& client, const std::string& path) {
        const auto res = client.Get(path);
        if (!res) {
            return {-1, nullptr};
        }
        return {res->status, Json::parse(res->body, nullptr, false)};
    }

    // Signs in by account number; the reply's account_id is what the status path and connect take.
    std::pair<int, Json> authenticate(std::string_view number) {
        return post(*accounts_, "/v1/accounts/authenticate", Json{{"account_number", number}});
    }

    std::pair<int, Json> connect(const std::string& account_id, const std::string& key, const std::string& server) {
        return post(*relay_, "/v1/connect",
                    Json{{"account_id", account_id}, {"client_public_key", key}, {"server_id", server}});
    }

    // Members are destroyed in reverse order: clients, then threads, then servers, then services_,
    // whose state the handlers use and which must outlive both servers.
    DevServices services_;
    httplib::Server accounts_server_;
    httplib::Server relay_server_;
    ServerThread accounts_thread_{accounts_server_};
    ServerThread relay_thread_{relay_server_};
    std::unique_ptr<httplib::Client> accounts_;
    std::unique_ptr<httplib::Client> relay_;
};

TEST(DevServicesNumbers, luhn_accepts_only_digit_runs_with_their_check_digit) {
    struct Case {
        const char* name;
        std::string_view text;
        bool valid;
    };
    // 79927398713 passes: doubling every second digit from the right gives 2, 16→7, 6, 4 and 18→9,
    // summing 28; the other digits sum 42; 70 ends in 0. A last digit of 4 makes 71 and fails. All
    // zeros sum to 0 and pass, while empty text and a blank inside fail.
    constexpr std::array cases{
        Case{"known valid", "79927398713", true},          Case{"check digit off by one", "79927398714", false},
        Case{"preset active", preset_active_number, true}, Case{"preset inactive", preset_inactive_number, true},
        Case{"all zeros", "0000000000000000", true},       Case{"empty", "", false},
        Case{"blank inside", "7992739 8713", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(luhn_valid(c.text), c.valid) << c.name;
    }
}

TEST(DevServicesServerThread, a_stop_right_after_the_start_takes_effect_every_time) {
    // Fifty rounds, because a stop that comes before the accept loop begins could be lost; after
    // stop, a request to the same port must fail because nothing serves it any more.
    for (int i = 0; i < 50; ++i) {
        httplib::Server server;
        server.Get("/", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
        const int port = server.bind_to_any_port("127.0.0.1");
        ASSERT_GT(port, 0);
        ServerThread thread(server);
        ASSERT_TRUE(thread.start()) << "round " << i;
        thread.stop();
        EXPECT_TRUE(thread.served_well()) << "round " << i;
        httplib::Client client("127.0.0.1", port);
        client.set_connection_timeout(2);
        EXPECT_FALSE(client.Get("/")) << "round " << i << ": the stopped server still answers";
    }
    // stop on a ServerThread that never started must return rather than wait for a loop that never
    // runs.
    httplib::Server never_started;
    ServerThread idle(never_started);
    idle.stop();
}

// The inactive account's status carries last_payment_at as an explicit null, while the active one
// has a string; referral status is found by account number, not by id.
TEST_F(DevServicesTest, preset_accounts_sign_in_with_their_state) {
    const auto [active_status, active] = authenticate(preset_active_number);
    ASSERT_EQ(active_status, 200);
    EXPECT_EQ(active["active"], true);
    const auto [inactive_status, inactive] = authenticate(preset_inactive_number);
    ASSERT_EQ(inactive_status, 200);
    EXPECT_EQ(inactive["active"], false);

    const auto [status_code, status] =
        get(*accounts_, "/v1/accounts/" + active["account_id"].get<std::string>() + "/status");
    ASSERT_EQ(status_code, 200);
    EXPECT_EQ(status["account_id"], active["account_id"]);
    EXPECT_EQ(status["valid_until"], active["valid_until"]);
    EXPECT_TRUE(status["last_payment_at"].is_string());
    const auto [inactive_code, inactive_state] =
        get(*accounts_, "/v1/accounts/" + inactive["account_id"].get<std::string>() + "/status");
    ASSERT_EQ(inactive_code, 200);
    EXPECT_TRUE(inactive_state.contains("last_payment_at") && inactive_state["last_payment_at"].is_null());

    const auto [referral_code, referral] =
        post(*accounts_, "/v1/referrals/status", Json{{"account_number", preset_active_number}});
    ASSERT_EQ(referral_code, 200);
    EXPECT_TRUE(referral["referral_code"].is_string());
    EXPECT_TRUE(referral["redemptions"].is_number_integer());
    EXPECT_FALSE(referral["rewards"].empty());
}

// Twenty accounts created in one run must all differ, each be sixteen Luhn-valid digits, and sign
// in active with the valid_until given at creation.
TEST_F(DevServicesTest, created_accounts_get_distinct_valid_numbers_and_sign_in_active) {
    std::set<std::string> numbers;
    for (int i = 0; i < 20; ++i) {
        const auto res = accounts_->Post("/v1/accounts");
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 201);
        const Json created = Json::parse(res->body);
        const std::string number = created["account_number"];
        EXPECT_EQ(number.size(), 16u) << number;
        EXPECT_TRUE(luhn_valid(number)) << number;
        EXPECT_TRUE(created["valid_until"].is_string());
        numbers.insert(number);

        const auto [code, auth] = authenticate(number);
        ASSERT_EQ(code, 200) << number;
        EXPECT_EQ(auth["active"], true);
        EXPECT_EQ(auth["valid_until"], created["valid_until"]);
    }
    EXPECT_EQ(numbers.size(), 20u);
}

// An unknown number gives 401, while an unknown id in the path gives 404; a number that is not a
// string, or a body that is not JSON, gives 400.
TEST_F(DevServicesTest, unknown_accounts_are_refused_with_the_statuses_the_client_maps) {
    EXPECT_EQ(authenticate("1234567812345670").first, 401);
    EXPECT_EQ(post(*accounts_, "/v1/referrals/status", Json{{"account_number", "1234567812345670"}}).first, 401);
    EXPECT_EQ(get(*accounts_, "/v1/accounts/nobody/status").first, 404);
    EXPECT_EQ(post(*accounts_, "/v1/accounts/authenticate", Json{{"account_number", 5}}).first, 400);
    EXPECT_EQ(accounts_->Post("/v1/accounts/authenticate", "not json", "application/json")->status, 400);
}

// Server ids must be unique, at least four countries must appear, and exactly one server may have
// tor set to true.
TEST_F(DevServicesTest, server_list_spans_several_countries_with_one_tor_server) {
    const auto [code, reply] = get(*relay_, "/v1/servers");
    ASSERT_EQ(code, 200);
    std::set<std::string> countries;
    std::set<std::string> ids;
    int tor = 0;
    for (const auto& server : reply["servers"]) {
        for (const char* key : {"id", "name", "country_code", "city"}) {
            EXPECT_TRUE(server[key].is_string()) << key;
        }
        ASSERT_TRUE(server["tor"].is_boolean());
        countries.insert(server["country_code"]);
        ids.insert(server["id"]);
        tor += server["tor"].get<bool>() ? 1 : 0;
    }
    EXPECT_GE(countries.size(), 4u);
    EXPECT_EQ(ids.size(), reply["servers"].size());
    EXPECT_EQ(tor, 1);
}

// The address belongs to the key: it survives a disconnect and a connect to another server, while
// a second key gets a different address; all lie in 10.64.x.x with a /32 suffix.
TEST_F(DevServicesTest, connect_answers_a_peer_configuration_and_keeps_the_address_of_a_key) {
    const std::string account_id = authenticate(preset_active_number).second["account_id"];
    const auto [code, peer] = connect(account_id, active_key, "se-sto-001");
    ASSERT_EQ(code, 200);
    EXPECT_EQ(peer["server_public_key"].get<std::string>().size(), 44u);
    EXPECT_TRUE(peer["endpoint"].is_string());
    EXPECT_TRUE(peer["dns"].is_string());
    EXPECT_TRUE(peer["allowed_ips"].is_array());
    EXPECT_TRUE(peer["persistent_keepalive"].is_number_integer());
    EXPECT_TRUE(peer["mtu"].is_number_integer());
    const std::string address = peer["assigned_ip"];
    EXPECT_TRUE(address.starts_with("10.64.") && address.ends_with("/32")) << address;

    EXPECT_EQ(
        post(*relay_, "/v1/disconnect", Json{{"client_public_key", active_key}, {"server_id", "se-sto-001"}}).first,
        204);
    const auto [again_code, again] = connect(account_id, active_key, "de-fra-001");
    ASSERT_EQ(again_code, 200);
    EXPECT_EQ(again["assigned_ip"], address);
    const auto [other_code, other] = connect(account_id, "Zm9vYmFyYmF6cXV4Zm9vYmFyYmF6cXV4Zm9vYmFyYmE=", "de-fra-001");
    ASSERT_EQ(other_code, 200);
    EXPECT_NE(other["assigned_ip"], address);
}

// An unknown account id is refused with 403, like an inactive one, not 404; 404 is only for an
// unknown server id, and a short or missing key gives 400.
TEST_F(DevServicesTest, connect_refuses_what_the_relay_would_refuse) {
    const std::string active_id = authenticate(preset_active_number).second["account_id"];
    const std::string inactive_id = authenticate(preset_inactive_number).second["account_id"];
    struct Case {
        const char* name;
        std::string account_id;
        std::string key;
        std::string server;
        int status;
    };
    const std::array cases{
        Case{"inactive account", inactive_id, active_key, "se-sto-001", 403},
        Case{"unknown account", "nobody", active_key, "se-sto-001", 403},
        Case{"unknown server", active_id, active_key, "xx-nowhere", 404},
        Case{"key too short", active_id, "abc=", "se-sto-001", 400},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(connect(c.account_id, c.key, c.server).first, c.status) << c.name;
    }
    EXPECT_EQ(post(*relay_, "/v1/connect", Json{{"account_id", active_id}, {"server_id", "se-sto-001"}}).first, 400);
}

} // namespace
} // namespace tolmar
