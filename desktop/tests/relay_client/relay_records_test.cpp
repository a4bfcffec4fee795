/*
 * Tests how the relay records read and write their JSON. Server accepts either an object with
 * named members or a positional array. ServersResponse keeps the server list in order and fails as
 * a whole when one entry is bad. PeerConfigDto needs all seven members, with mtu an exact 32-bit
 * integer. Each case table is checked in a loop that prints the failing input.
 */
#include "relay_client/relay_records.h"

#include <string>

#include <gtest/gtest.h>

namespace tolmar {
namespace {

// tor may be left out and then reads as false, but an explicit null or a string is refused. The
// array form takes four or five items, so six or three fail. Member order does not matter, as the
// second case shows.
TEST(RelayRecords, server_tor_defaults_to_false_but_refuses_null) {
    struct Case {
        const char* body;
        std::optional<Server> expected;
    };
    const Case cases[] = {
        {R"({"id":"1","name":"N","country_code":"se","city":"C"})", Server{"1", "N", "se", "C", false}},
        {R"({"tor":true,"city":"C","country_code":"se","name":"N","id":"1"})", Server{"1", "N", "se", "C", true}},
        {R"(["1","N","se","C"])", Server{"1", "N", "se", "C", false}},
        {R"(["1","N","se","C",true])", Server{"1", "N", "se", "C", true}},
        {R"(["1","N","se","C",true,1])", std::nullopt},
        {R"(["1","N","se"])", std::nullopt},
        {R"({"id":"1","name":"N","country_code":"se","city":"C","tor":null})", std::nullopt},
        {R"({"id":"1","name":"N","country_code":"se","city":"C","tor":"false"})", std::nullopt},
        {R"({"id":1,"name":"N","country_code":"se","city":"C"})", std::nullopt},
        {R"({"id":"1","name":"N","country_code":"se"})", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Server::deserialize(c.body), c.expected) << c.body;
    }
}

TEST(RelayRecords, server_written_compactly_in_order) {
    EXPECT_EQ((Server{"a\"b", "N\\", "se", "Malm\xC3\xB6\x01", false}).serialize(),
              "{\"id\":\"a\\\"b\",\"name\":\"N\\\\\",\"country_code\":\"se\",\"city\":\"Malm\xC3\xB6\\u0001\","
              "\"tor\":false}");
}

// Unknown members such as load and next are ignored. Servers with the same id are all kept. One
// incomplete entry, a null entry, a repeated servers key or empty text rejects the whole response.
TEST(RelayRecords, servers_response_keeps_order_and_duplicates) {
    const auto empty = ServersResponse::deserialize(R"({"servers":[]})");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->servers.empty());
    const auto listed = ServersResponse::deserialize(
        R"({"servers":[{"id":"b","name":"B","country_code":"de","city":"X","load":0.5},["a","A","se","Y",true],)"
        R"({"id":"b","name":"B2","country_code":"de","city":"Z"}],"next":null})");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->servers.size(), 3u);
    EXPECT_EQ(listed->servers[0], (Server{"b", "B", "de", "X", false}));
    EXPECT_EQ(listed->servers[1], (Server{"a", "A", "se", "Y", true}));
    EXPECT_EQ(listed->servers[2].name, "B2");
    for (const char* refused : {"{}", R"({"servers":null})", R"({"servers":{}})",
                                R"({"servers":[{"id":"1","name":"N","country_code":"se"}]})", R"({"servers":[null]})",
                                R"({"servers":[],"servers":[]})", ""}) {
        EXPECT_FALSE(ServersResponse::deserialize(refused)) << refused;
    }
}

TEST(RelayRecords, peer_config_needs_all_seven_members) {
    const std::string full = R"({"server_public_key":"K=","endpoint":"1.2.3.4:51820","assigned_ip":"10.0.0.2/32",)"
                             R"("dns":"10.0.0.1","allowed_ips":["0.0.0.0/0","::/0"],"persistent_keepalive":25,)"
                             R"("mtu":1420})";
    const auto config = PeerConfigDto::deserialize(full);
    ASSERT_TRUE(config);
    EXPECT_EQ(*config,
              (PeerConfigDto{"K=", "1.2.3.4:51820", "10.0.0.2/32", "10.0.0.1", {"0.0.0.0/0", "::/0"}, 25, 1420}));

    for (const char* key :
         {"server_public_key", "endpoint", "assigned_ip", "dns", "allowed_ips", "persistent_keepalive", "mtu"}) {
        // Rename the member so the record lacks it.
        std::string text = full;
        // Only the key's opening quote is replaced, by a quote and an x, so "dns" becomes "xdns".
        // The value stays, but the record no longer has the member.
        text.replace(text.find(std::string("\"") + key + "\""), 1, "\"x");
        EXPECT_FALSE(PeerConfigDto::deserialize(text)) << key;
    }
    struct Case {
        const char* mtu;
        bool accepted;
    };
    // The accepted range is exactly a signed 32-bit int, so one past either end fails. Any form
    // other than plain decimal digits fails too, such as a fraction, an exponent, a quoted value,
    // a leading zero, -0, null or an array.
    const Case mtus[] = {{"-2147483648", true},  {"2147483647", true}, {"0", true},       {"2147483648", false},
                         {"-2147483649", false}, {"1420.0", false},    {"1.42e3", false}, {"\"1420\"", false},
                         {"01420", false},       {"null", false},      {"[1420]", false}, {"-0", false}};
    for (const auto& c : mtus) {
        std::string text = full;
        // The first "1420" in full is the mtu value, since no earlier member holds those digits.
        text.replace(text.find("1420"), 4, c.mtu);
        EXPECT_EQ(PeerConfigDto::deserialize(text).has_value(), c.accepted) << c.mtu;
    }
}

} // namespace
} // namespace tolmar
