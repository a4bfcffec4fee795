#include "tunnel/tunnel_manager.h"

#include "tunnel/tool_calls.h"
#include "tunnel/tunnel_control.h"

namespace tolmar {

Result<void> TunnelManager::connect(std::string_view config, ConnectionInfo info) {
    if (auto up = tunnel_up(config, context_); !up) {
        return up;
    }
    std::lock_guard lock(mutex_);
    current_ = std::move(info);
    return {};
}

Result<void> TunnelManager::disconnect() {
    bool recorded = false;
    {
        std::lock_guard lock(mutex_);
        recorded = current_.has_value();
    }
    auto outcome = take_down(recorded, context_);
    if (outcome && *outcome == TakeDown::NothingToDo) {
        return {};
    }
    {
        std::lock_guard lock(mutex_);
        current_.reset();
    }
    if (!outcome) {
        return tl::unexpected(outcome.error());
    }
    return {};
}

TunnelStatus TunnelManager::status() const {
    std::lock_guard lock(mutex_);
    if (!current_) {
        return TunnelStatus{};
    }
    return TunnelStatus{true, current_->server_id, current_->server_name, current_->assigned_ip, current_->kill_switch};
}

std::optional<ConnectionInfo> TunnelManager::current() const {
    std::lock_guard lock(mutex_);
    return current_;
}

std::optional<TunnelStats> TunnelManager::stats() const {
    {
        std::lock_guard lock(mutex_);
        if (!current_) {
            return std::nullopt;
        }
    }
    return read_adapter_stats(tunnel_name, context_);
}

} // namespace tolmar
