/*
 * Pins the JSON text of TunnelStatus and TunnelStats: missing strings become null, quotes are
 * escaped, the largest uint64 is written in full, and missing stats become null.
 */
#include "tunnel/tunnel_records.h"

#include <gtest/gtest.h>

namespace tolmar {
namespace {

TEST(TunnelRecords, json_forms) {
    EXPECT_EQ(TunnelStatus{}.to_json(),
              R"({"connected":false,"server_id":null,"server_name":null,"assigned_ip":null,"kill_switch":false})");
    EXPECT_EQ((TunnelStatus{true, "se-1", "Stockholm \"1\"", "10.64.0.2/32", true}.to_json()),
              R"({"connected":true,"server_id":"se-1","server_name":"Stockholm \"1\"","assigned_ip":"10.64.0.2/32",)"
              R"("kill_switch":true})");
    EXPECT_EQ((TunnelStats{5, 7}.to_json()), R"({"rx_bytes":5,"tx_bytes":7})");
    EXPECT_EQ(to_json(TunnelStats{18446744073709551615ull, 0}), R"({"rx_bytes":18446744073709551615,"tx_bytes":0})");
    EXPECT_EQ(to_json(std::optional<TunnelStats>()), "null");
}

} // namespace
} // namespace tolmar
