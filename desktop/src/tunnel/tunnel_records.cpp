/*
 * Turns the tunnel records into the compact JSON of the tunnel commands through JsonObjectWriter,
 * with the keys in the order of the calls.
 */
#include "tunnel/tunnel_records.h"

#include "common/json_writer.h"

namespace tolmar {
namespace {

// An absent text is written as JSON null rather than leaving the key out, so a status keeps all
// five keys.
void optional_text(JsonObjectWriter& writer, std::string_view key, const std::optional<std::string>& value) {
    if (value) {
        writer.string(key, *value);
    } else {
        writer.null(key);
    }
}

} // namespace

std::string TunnelStatus::to_json() const {
    JsonObjectWriter writer;
    writer.boolean("connected", connected);
    optional_text(writer, "server_id", server_id);
    optional_text(writer, "server_name", server_name);
    optional_text(writer, "assigned_ip", assigned_ip);
    writer.boolean("kill_switch", kill_switch);
    return writer.finish();
}

std::string TunnelStats::to_json() const {
    return JsonObjectWriter().unsigned_integer("rx_bytes", rx_bytes).unsigned_integer("tx_bytes", tx_bytes).finish();
}

std::string to_json(const std::optional<TunnelStats>& stats) {
    // The bare null stands for counters that could not be read.
    return stats ? stats->to_json() : "null";
}

} // namespace tolmar
