// VpnFlag: the connected state the page last reported through set_vpn_state; false at start. Shared between
// the managed state and the tray animation thread. It publishes nothing else, so relaxed loads and stores do.
#pragma once

#include <atomic>

namespace tolmar {

class VpnFlag {
public:
    bool load() const { return value_.load(std::memory_order_relaxed); }
    void store(bool connected) { value_.store(connected, std::memory_order_relaxed); }

private:
    std::atomic<bool> value_{false};
};

} // namespace tolmar
