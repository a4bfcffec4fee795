// The account and tunnel commands against in-test accounts and relay services, an in-memory credential store
// and the tunnel layer's fake system tools.
#include <gtest/gtest.h>

#include <array>

#include "base/credentials.h"
#include "commands/account_commands.h"
#include "commands/tunnel_commands.h"
#include "fake_credential_store.h"
#include "support/test_server.h"
#include "tunnel_test_support.h"

namespace tolmar {
namespace {

using nlohmann::json;
using test::ScriptedReply;
using test::TestServer;

// The number that every valid typed form in the login test must be stored as, and the one the
// harness signs in with elsewhere.
constexpr char number[] = "4829103755620187";       // passes the Luhn check
constexpr char other_number[] = "7305221988463302"; // so does this one
// The default authentication reply installed by Harness: account "acc-1" is active, so the connect
// checks that follow authentication pass.
constexpr char auth_ok[] = R"({"account_id":"acc-1","valid_until":"2031-03-31T00:00:00Z","active":true})";
// Its valid_until "x" differs from auth_ok's on purpose: the login result keeps valid_until from
// the authentication reply and takes only last_payment_at from this status reply.
constexpr char status_ok[] =
    R"({"account_id":"acc-1","valid_until":"x","active":true,"last_payment_at":"2026-11-30T00:00:00Z"})";
// Three entries, kept in this order by list_servers; the third repeats the id "se-1" and lacks the
// "tor" field, so a connect to "se-1" must pick the first entry ("Sweden 1").
constexpr char servers[] = R"({"servers":[
    {"id":"se-1","name":"Sweden 1","country_code":"se","city":"Stockholm","tor":false},
    {"id":"de-1","name":"Germany 1","country_code":"de","city":"Berlin","tor":true},
    {"id":"se-1","name":"Sweden duplicate","country_code":"se","city":"Malmo"}]})";
// The relay's connect reply; its endpoint must appear in the written tunnel config and its
// assigned_ip in the connect result.
constexpr char peer[] = R"({"server_public_key":"c2VydmVyLXB1YmxpYy1rZXktYmFzZTY0LXBhZGRpbmc9","endpoint":
    "198.51.100.7:51820","assigned_ip":"10.64.0.2/32","dns":"10.64.0.1","allowed_ips":["0.0.0.0/0"],
    "persistent_keepalive":25,"mtu":1420})";

// Everything one command test needs: both services, the store, a tunnel manager in a world of fake tools.
struct Harness {
    TestServer accounts;
    TestServer relay;
    testing::FakeCredentialStore store;
    testing::FakeWorld world;
    // Both clients point at the two in-test servers; the tunnel member is replaced in the
    // constructor with one bound to the fake world.
    AppState state{AccountsClient(accounts.base_url()), RelayClient(relay.base_url())};

    // The routes registered here are defaults; a test changes one by registering the same method
    // and path again, and later calls then get the new reply.
    Harness() {
        state.tunnel = TunnelManager(world.context());
        world.services("", false);
        world.install_wireguard(); // bring-up through the elevated fallback, which the fake powershell allows
        accounts.on("POST", "/v1/accounts/authenticate", {.status = 200, .body = auth_ok});
        accounts.on("GET", "/v1/accounts/acc-1/status", {.status = 200, .body = status_ok});
        relay.on("GET", "/v1/servers", {.status = 200, .body = servers});
        relay.on("POST", "/v1/connect", {.status = 200, .body = peer});
        relay.on("POST", "/v1/disconnect", {.status = 204});
    }
    // ASSERT_TRUE inside a helper returns only from the helper, so a failed save marks the test
    // failed but the caller keeps running.
    void store_number(std::string_view n) { ASSERT_TRUE(save_account_number(n, store)); }
    // The load itself must succeed; the inner optional is empty when nothing is stored, and a
    // failed load is recorded and also reads as empty.
    std::optional<std::string> stored() {
        auto loaded = load_account_number(store);
        EXPECT_TRUE(loaded);
        return loaded ? *loaded : std::nullopt;
    }
    // Counts requests by exact path, which tells connect and disconnect calls apart on the one
    // relay server.
    std::size_t relay_requests(std::string_view path) const {
        std::size_t count = 0;
        for (const auto& request : relay.requests()) {
            count += request.path == path;
        }
        return count;
    }
};

// Used in failure messages; on an unexpected success it prints the value, as in "resolved null",
// instead of reading an error that is not there.
std::string error_of(const Result<std::string>& result) {
    return result ? "resolved " + *result : result.error().to_message();
}

// Spaces and hyphens anywhere, even doubled or at either end, are dropped; any other separator, a
// wrong length or a bad check digit rejects the input.
TEST(Login, typed_numbers) {
    struct Case {
        const char* typed;
        bool valid;
    };
    constexpr std::array cases{
        Case{"4829103755620187", true},
        Case{"4829 1037 5562 0187", true},
        Case{"4829-1037-5562-0187", true},
        Case{" -4829--1037 5562 0187- ", true},
        Case{"482910375562018", false},          // 15 digits
        Case{"4829103755620188", false},         // wrong check digit
        Case{"4829 1037 5562 018a", false},      // a letter
        Case{"4829\t1037 5562 0187", false},     // a tab
        Case{"4829\u20131037 5562 0187", false}, // an en dash
        Case{"4829\u00a01037 5562 0187", false}, // a no-break space
        Case{"", false},
    };
    // A fresh harness per case, with other_number already stored, so valid cases show it replaced
    // and invalid cases show it untouched.
    for (const auto& c : cases) {
        Harness h;
        h.store_number(other_number);
        auto result = login(h.state, c.typed, h.store);
        if (c.valid) {
            ASSERT_TRUE(result) << c.typed << ": " << error_of(result);
            EXPECT_EQ(h.stored(), number) << c.typed;
            ASSERT_GE(h.accounts.requests().size(), 1u);
            // The authenticate body carries the normalized digits only, whatever separators were
            // typed.
            EXPECT_EQ(json::parse(h.accounts.requests()[0].body), json({{"account_number", number}})) << c.typed;
            EXPECT_EQ(json::parse(*result), json::parse(R"({"account_id":"acc-1","valid_until":
                "2031-03-31T00:00:00Z","active":true,"last_payment_at":"2026-11-30T00:00:00Z"})"));
        } else {
            // An invalid number is refused before any request reaches the accounts service.
            EXPECT_EQ(result.error(), AppError::invalid_account_number()) << c.typed;
            EXPECT_EQ(h.accounts.request_count(), 0u) << c.typed;
            EXPECT_EQ(h.stored(), other_number) << c.typed;
        }
    }
}

// A 401 maps to invalid credentials and a 429 to a service error with a fixed message; neither
// replaces the stored number.
TEST(Login, service_refusals_leave_the_store_alone) {
    struct Case {
        int status;
        AppError expected;
    };
    const std::array cases{
        Case{401, AppError::invalid_credentials()},
        Case{429, AppError::service("too many attempts, please wait a moment")},
    };
    for (const auto& c : cases) {
        Harness h;
        h.store_number(other_number);
        h.accounts.on("POST", "/v1/accounts/authenticate", {.status = c.status});
        auto result = login(h.state, number, h.store);
        ASSERT_FALSE(result) << c.status;
        EXPECT_EQ(result.error(), c.expected) << c.status;
        EXPECT_EQ(h.stored(), other_number) << c.status;
    }
}

// Inactive accounts still sign in, and a 500 from the status request does not fail login:
// last_payment_at is then null.
TEST(Login, inactive_account_signs_in_and_a_failed_status_request_is_dropped) {
    Harness h;
    h.accounts.on("POST", "/v1/accounts/authenticate",
                  {.status = 200, .body = R"({"account_id":"acc-1","valid_until":"v","active":false})"});
    h.accounts.on("GET", "/v1/accounts/acc-1/status", {.status = 500});
    auto result = login(h.state, number, h.store);
    ASSERT_TRUE(result) << error_of(result);
    EXPECT_EQ(*result, R"({"account_id":"acc-1","valid_until":"v","active":false,"last_payment_at":null})");
}

// Authentication succeeds, but the failed write makes login fail with a SecureStore error.
TEST(Login, store_failure_after_authentication_rejects) {
    Harness h;
    h.store.write_error = credential_error::no_such_logon_session;
    auto result = login(h.state, number, h.store);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), AppError::Kind::SecureStore);
}

TEST(SessionStatus, nothing_stored_answers_null_without_a_request) {
    Harness h;
    EXPECT_EQ(session_status(h.state, h.store).value(), "null");
    EXPECT_EQ(h.accounts.request_count(), 0u);
}

// Only a 401 deletes the number; other failures are reported, while an unreachable service keeps
// the number and fails with a Network error.
TEST(SessionStatus, only_a_refused_number_is_deleted) {
    struct Case {
        const char* name;
        int status; // 0: the service cannot be reached
        bool fail_delete;
        std::optional<AppError::Kind> rejected;
        bool kept;
    };
    constexpr std::array cases{
        Case{"accepted", 200, false, std::nullopt, true},
        Case{"refused", 401, false, std::nullopt, false},
        Case{"refused, delete fails", 401, true, std::nullopt, true},
        Case{"not found", 404, false, AppError::Kind::Service, true},
        Case{"unreachable", 0, false, AppError::Kind::Network, true},
    };
    for (const auto& c : cases) {
        Harness h;
        h.store_number(number);
        // For 200 the harness's default authentication reply stays in place.
        if (c.status != 200) {
            h.accounts.on("POST", "/v1/accounts/authenticate", {.status = c.status});
        }
        if (c.fail_delete) {
            h.store.remove_error = credential_error::internal_error;
        }
        std::optional<AppState> unreachable;
        if (c.status == 0) {
            unreachable.emplace(AccountsClient("http://127.0.0.1:1"), RelayClient("http://127.0.0.1:1"));
        }
        auto result = session_status(unreachable ? *unreachable : h.state, h.store);
        if (c.rejected) {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error().kind(), *c.rejected) << c.name;
        } else {
            ASSERT_TRUE(result) << c.name << ": " << error_of(result);
            // The answer is "null" exactly when the service refused the number, even when the
            // delete then fails ("refused, delete fails" answers null but keeps the number).
            EXPECT_EQ(*result == "null", c.status == 401) << c.name;
        }
        h.store.remove_error.reset();
        EXPECT_EQ(h.stored().has_value(), c.kept) << c.name;
    }
}

// The issued number is saved before authentication, so a failed sign-in still leaves "12345"
// stored for the next session check.
TEST(CreateAccount, stores_the_issued_number_before_signing_it_in) {
    Harness h;
    h.accounts.on("POST", "/v1/accounts", {.status = 200, .body = R"({"account_number":"12345","valid_until":"v"})"});
    h.accounts.on("POST", "/v1/accounts/authenticate", {.status = 401});
    auto result = create_account(h.state, h.store);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), AppError::invalid_credentials());
    EXPECT_EQ(h.stored(), "12345") << "the new number stays stored";

    // The next start finds it and signs it in.
    h.accounts.on("POST", "/v1/accounts/authenticate", {.status = 200, .body = auth_ok});
    EXPECT_NE(session_status(h.state, h.store).value(), "null");
    // Request 0 creates the account, 1 is the refused sign-in, 2 is the session check's sign-in
    // with the stored number.
    auto requests = h.accounts.requests();
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests[2].path, "/v1/accounts/authenticate");
    EXPECT_EQ(json::parse(requests[2].body)["account_number"], "12345");
}

TEST(CreateAccount, answers_the_number_as_issued_with_the_session) {
    Harness h;
    // The number is passed on as the string "0042", leading zeros kept, and the session part comes
    // from authentication, not the create reply's valid_until.
    h.accounts.on("POST", "/v1/accounts", {.status = 200, .body = R"({"account_number":"0042","valid_until":"old"})"});
    auto result = create_account(h.state, h.store);
    ASSERT_TRUE(result) << error_of(result);
    EXPECT_EQ(*result, R"({"account_number":"0042","session":{"account_id":"acc-1","valid_until":)"
                       R"("2031-03-31T00:00:00Z","active":true,"last_payment_at":"2026-11-30T00:00:00Z"}})");
}

TEST(CreateAccount, malformed_reply_stores_nothing) {
    Harness h;
    // The reply lacks valid_until, so it is rejected as malformed and no number is stored.
    h.accounts.on("POST", "/v1/accounts", {.status = 200, .body = R"({"account_number":"0042"})"});
    auto result = create_account(h.state, h.store);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), AppError::Kind::Service);
    EXPECT_TRUE(result.error().detail().starts_with("malformed response: ")) << result.error().detail();
    EXPECT_FALSE(h.stored());
}

// Without a stored number no request is sent; a 401 from the referral service is reported but the
// number stays stored.
TEST(ReferralStatus, needs_a_stored_number_and_never_deletes_it) {
    Harness h;
    EXPECT_EQ(referral_status(h.state, h.store).error(), AppError::invalid_credentials());
    EXPECT_EQ(h.accounts.request_count(), 0u);

    h.store_number(number);
    h.accounts.on("POST", "/v1/referrals/status", {.status = 401});
    EXPECT_EQ(referral_status(h.state, h.store).error(), AppError::invalid_credentials());
    EXPECT_EQ(h.stored(), number);

    h.accounts.on("POST", "/v1/referrals/status",
                  {.status = 200, .body = R"({"referral_code":"R1","redemptions":2,"rewards":["A"]})"});
    EXPECT_EQ(referral_status(h.state, h.store).value(), R"({"referral_code":"R1","redemptions":2,"rewards":["A"]})");
}

// Every case must end with the tunnel down and the tunnel service uninstalled exactly once,
// without telling the relay.
TEST(Logout, always_takes_the_tunnel_down) {
    struct Case {
        const char* name;
        bool stored;
        bool fail_delete;
        bool fail_take_down;
    };
    constexpr std::array cases{
        Case{"signed in", true, false, false},
        Case{"nothing stored", false, false, false},
        Case{"delete fails", true, true, false},
        Case{"take-down fails", true, false, true},
    };
    for (const auto& c : cases) {
        Harness h;
        if (c.stored) {
            h.store_number(number);
        }
        // With a number stored the connect must succeed; without one it fails and the disjunction
        // lets the case go on with nothing connected.
        ASSERT_TRUE(connect_tunnel(h.state, "se-1", true, h.store) || !c.stored) << c.name;
        h.world.services("", true);
        if (c.fail_take_down) {
            // Makes the fake powershell exit 1 with "denied", so the take-down fails; logout still
            // answers null in that case.
            h.world.rules("powershell", json::array({{{"exit", 1}, {"stderr", "denied"}}}));
        }
        if (c.fail_delete) {
            h.store.remove_error = credential_error::internal_error;
        }
        auto result = logout(h.state, h.store);
        if (c.fail_delete) {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error().kind(), AppError::Kind::SecureStore) << c.name;
        } else {
            EXPECT_EQ(result.value(), "null") << c.name;
        }
        EXPECT_FALSE(h.state.tunnel.status().connected) << c.name;
        auto uninstalls = 0;
        // Counts powershell calls whose JSON form contains "uninstalltunnelservice"; the "nothing
        // stored" case still expects one.
        for (const auto& call : h.world.calls_of("powershell")) {
            uninstalls += json(call).dump().find("uninstalltunnelservice") != std::string::npos;
        }
        EXPECT_EQ(uninstalls, 1) << c.name << ": the installed tunnel service is removed";
        EXPECT_EQ(h.relay_requests("/v1/disconnect"), 0u) << c.name;
    }
}

// Three entries including the duplicate id, in the relay's order; an empty list answers "[]", and
// a 503 becomes a service error naming the status.
TEST(ListServers, answers_the_relays_list_in_its_order) {
    Harness h;
    EXPECT_EQ(json::parse(list_servers(h.state).value()).size(), 3u);
    EXPECT_EQ(json::parse(list_servers(h.state).value())[1]["id"], "de-1");
    h.relay.on("GET", "/v1/servers", {.status = 200, .body = R"({"servers":[]})"});
    EXPECT_EQ(list_servers(h.state).value(), "[]");
    h.relay.on("GET", "/v1/servers", {.status = 503});
    EXPECT_EQ(list_servers(h.state).error().to_message(),
              "service error: list servers: status 503 Service Unavailable");
}

// Matching is exact and case-sensitive, takes the first match ("b" gives "B1"), does not trim, and
// finds nothing in an empty list.
TEST(TakeServerById, first_exact_match) {
    std::vector<Server> list{{"a", "A", "se", "x", false}, {"b", "B1", "se", "x", false}, {"b", "B2", "de", "y", true}};
    EXPECT_EQ(take_server_by_id(list, "b")->name, "B1");
    EXPECT_FALSE(take_server_by_id(list, "B"));
    EXPECT_FALSE(take_server_by_id(list, "b "));
    EXPECT_FALSE(take_server_by_id({}, "a"));
}

// Cases follow the order of checks: stored number, authentication, active flag, server list, relay
// connect; each later case has passed the earlier checks.
TEST(ConnectTunnel, refusals_in_order_and_what_they_send) {
    struct Case {
        const char* name;
        bool stored;
        const char* auth;     // authentication reply body, or null for 401
        const char* server;   // the wanted id
        int connect_status;   // the relay's answer to the connect request
        std::string expected; // the rejection's message
        std::size_t connects; // connect requests the relay sees
        bool relay_asked;     // whether the relay hears anything at all
    };
    const std::array cases{
        Case{"nothing stored", false, auth_ok, "se-1", 200, "invalid account number or account not found", 0, false},
        Case{"refused number", true, nullptr, "se-1", 200, "invalid account number or account not found", 0, false},
        Case{"inactive", true, R"({"account_id":"acc-1","valid_until":"v","active":false})", "se-1", 200,
             "account is not active", 0, false},
        Case{"server gone", true, auth_ok, "fi-9", 200, "service error: selected server is no longer available", 0,
             true},
        Case{"other letter case", true, auth_ok, "SE-1", 200, "service error: selected server is no longer available",
             0, true},
        Case{"relay says inactive", true, auth_ok, "se-1", 403, "account is not active", 1, true},
        Case{"relay lacks the server", true, auth_ok, "se-1", 404, "service error: server not found", 1, true},
    };
    for (const auto& c : cases) {
        Harness h;
        if (c.stored) {
            h.store_number(number);
        }
        if (c.auth == nullptr) {
            h.accounts.on("POST", "/v1/accounts/authenticate", {.status = 401});
        } else {
            h.accounts.on("POST", "/v1/accounts/authenticate", {.status = 200, .body = c.auth});
        }
        // Only a 200 connect reply carries the peer body; other statuses get an empty body.
        h.relay.on("POST", "/v1/connect", {.status = c.connect_status, .body = c.connect_status == 200 ? peer : ""});
        auto result = connect_tunnel(h.state, c.server, true, h.store);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().to_message(), c.expected) << c.name;
        EXPECT_EQ(h.relay_requests("/v1/connect"), c.connects) << c.name;
        // One accounts request when a number is stored: connect authenticates but sends no status
        // request.
        EXPECT_EQ(h.accounts.request_count(), c.stored ? 1u : 0u) << c.name;
        EXPECT_EQ(h.relay.request_count() > 0, c.relay_asked) << c.name;
        EXPECT_EQ(h.stored().has_value(), c.stored) << c.name << ": a refusal never deletes the number";
        EXPECT_FALSE(h.state.tunnel.status().connected) << c.name;
    }
}

// The kill-switch flag is passed as false and echoed in the result; the connect request carries
// the new client key, and the config written to the user folder holds the relay's endpoint.
TEST(ConnectTunnel, success_records_the_chosen_server) {
    Harness h;
    h.store_number(number);
    auto result = connect_tunnel(h.state, "se-1", false, h.store);
    ASSERT_TRUE(result) << error_of(result);
    EXPECT_EQ(*result, R"({"connected":true,"server_id":"se-1","server_name":"Sweden 1","assigned_ip":"10.64.0.2/32",)"
                       R"("kill_switch":false})");
    auto request = json::parse(h.relay.requests().back().body);
    EXPECT_EQ(request["account_id"], "acc-1");
    EXPECT_EQ(request["server_id"], "se-1");
    EXPECT_EQ(request["client_public_key"], h.state.tunnel.current()->client_public_key);
    auto config = testing::read_file(h.world.user_folder() / "tolmar.conf");
    EXPECT_NE(config.find("Endpoint = 198.51.100.7:51820"), std::string::npos) << config;
}

// Each connect makes a new key pair and replaces the record; a failed bring-up leaves the previous
// record (de-1) in place and sends no disconnect.
TEST(ConnectTunnel, reconnect_replaces_and_failed_bring_up_keeps_the_old_record) {
    Harness h;
    h.store_number(number);
    ASSERT_TRUE(connect_tunnel(h.state, "se-1", true, h.store));
    auto first_key = h.state.tunnel.current()->client_public_key;
    ASSERT_TRUE(connect_tunnel(h.state, "de-1", false, h.store));
    EXPECT_EQ(h.state.tunnel.status().server_name, "Germany 1");
    EXPECT_NE(h.state.tunnel.current()->client_public_key, first_key) << "a fresh key pair for every connect";

    // Every powershell call now fails, so the next bring-up fails with a Tunnel error.
    h.world.rules("powershell", json::array({{{"exit", 1}, {"stderr", "denied"}}}));
    auto failed = connect_tunnel(h.state, "se-1", true, h.store);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), AppError::Kind::Tunnel);
    EXPECT_EQ(h.state.tunnel.status().server_id, "de-1");
    EXPECT_EQ(h.relay_requests("/v1/disconnect"), 0u);
}

// The relay is told only after a successful take-down and only when a connection was recorded; its
// own failure (500) does not reject the call.
TEST(DisconnectTunnel, tells_the_relay_only_about_a_recorded_connection) {
    struct Case {
        const char* name;
        bool connected;
        int relay_status; // the relay's answer to the disconnect request
        bool fail_take_down;
        std::size_t disconnects;
        bool rejected;
    };
    constexpr std::array cases{
        Case{"nothing recorded", false, 204, false, 0, false}, Case{"connected", true, 204, false, 1, false},
        Case{"relay answers 200", true, 200, false, 1, false}, Case{"relay fails", true, 500, false, 1, false},
        Case{"take-down fails", true, 204, true, 0, true},
    };
    for (const auto& c : cases) {
        Harness h;
        h.store_number(number);
        if (c.connected) {
            ASSERT_TRUE(connect_tunnel(h.state, "se-1", true, h.store)) << c.name;
            h.world.services("", true);
        }
        h.relay.on("POST", "/v1/disconnect", {.status = c.relay_status});
        if (c.fail_take_down) {
            h.world.rules("powershell", json::array({{{"exit", 1}, {"stderr", "denied"}}}));
        }
        // Captured before the call, since disconnect clears the record whose key the relay request
        // must carry.
        auto key = c.connected ? h.state.tunnel.current()->client_public_key : std::string();
        auto result = disconnect_tunnel(h.state);
        EXPECT_EQ(!result, c.rejected) << c.name << ": " << error_of(result);
        if (result) {
            EXPECT_EQ(*result, TunnelStatus{}.to_json()) << c.name;
        } else {
            EXPECT_EQ(result.error().kind(), AppError::Kind::Tunnel) << c.name;
        }
        EXPECT_EQ(h.relay_requests("/v1/disconnect"), c.disconnects) << c.name;
        if (c.disconnects > 0) {
            EXPECT_EQ(json::parse(h.relay.requests().back().body),
                      json({{"client_public_key", key}, {"server_id", "se-1"}}))
                << c.name;
        }
        // Even when the take-down fails, the recorded status afterwards is the empty one.
        EXPECT_EQ(tunnel_status(h.state), TunnelStatus{}.to_json()) << c.name;
    }
}

// Before any connect the status has null fields, stats answer "null", and no powershell command is
// run.
TEST(TunnelStatus, before_any_connect) {
    Harness h;
    EXPECT_EQ(tunnel_status(h.state),
              R"({"connected":false,"server_id":null,"server_name":null,"assigned_ip":null,"kill_switch":false})");
    EXPECT_EQ(tunnel_stats(h.state), "null");
    EXPECT_TRUE(h.world.calls_of("powershell").empty());
}

} // namespace
} // namespace tolmar
