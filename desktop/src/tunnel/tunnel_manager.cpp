/*
 * Carries out the manager's operations by pairing tunnel_control's bring-up and take-down and
 * tool_calls' counter reading with the in-memory record. The record's mutex is taken only around
 * reading or changing the record, so the child processes and waits run without it.
 */
#include "tunnel/tunnel_manager.h"

#include "tunnel/tool_calls.h"
#include "tunnel/tunnel_control.h"

namespace tolmar {

Result<void> TunnelManager::connect(std::string_view config, ConnectionInfo info) {
    // When the bring-up fails, the record is left as it was, so a failed connect keeps any earlier
    // connection recorded.
    if (auto up = tunnel_up(config, context_); !up) {
        return up;
    }
    std::lock_guard lock(record_->mutex);
    record_->current = std::move(info);
    return {};
}

Result<void> TunnelManager::disconnect() {
    bool recorded = false;
    {
        std::lock_guard lock(record_->mutex);
        recorded = record_->current.has_value();
    }
    auto outcome = take_down(recorded, context_);
    // NothingToDo comes only when nothing was recorded, so there is no record to clear.
    if (outcome && *outcome == TakeDown::NothingToDo) {
        return {};
    }
    {
        std::lock_guard lock(record_->mutex);
        record_->current.reset();
    }
    if (!outcome) {
        return tl::unexpected(outcome.error());
    }
    return {};
}

TunnelStatus TunnelManager::status() const {
    std::lock_guard lock(record_->mutex);
    if (!record_->current) {
        return TunnelStatus{};
    }
    return TunnelStatus{true, record_->current->server_id, record_->current->server_name, record_->current->assigned_ip,
                        record_->current->kill_switch};
}

std::optional<ConnectionInfo> TunnelManager::current() const {
    std::lock_guard lock(record_->mutex);
    return record_->current;
}

std::optional<TunnelStats> TunnelManager::stats() const {
    {
        std::lock_guard lock(record_->mutex);
        if (!record_->current) {
            return std::nullopt;
        }
    }
    return read_adapter_stats(tunnel_name, context_);
}

} // namespace tolmar
