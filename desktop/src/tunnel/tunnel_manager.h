// The desktop program's one record of the connection it has made, and the five tunnel operations of the
// command handlers. The record is what this process did, not what the system reports: it starts empty and is
// held in memory only.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"
#include "tunnel/tunnel_context.h"
#include "tunnel/tunnel_records.h"

namespace tolmar {

// Shared by reference between the task threads and the event-loop thread. The mutex guards only the record and
// is held only to copy, store or clear it, never while a child process or a wait runs; the tunnel operations
// themselves are not serialised (two connects run side by side and the last to finish leaves its record).
// A manager can be moved while nobody uses it (as when the application state is built); a moved-from manager
// may only be destroyed or assigned to.
class TunnelManager {
public:
    TunnelManager() : TunnelManager(TunnelContext{}) {}
    explicit TunnelManager(TunnelContext context) : context_(std::move(context)), record_(std::make_unique<Record>()) {}
    TunnelManager(TunnelManager&&) noexcept = default;
    TunnelManager& operator=(TunnelManager&&) noexcept = default;

    // Brings the tunnel up with `config` and, on success only, records `info` in place of any earlier record.
    // Blocks while the bring-up runs.
    [[nodiscard]] Result<void> connect(std::string_view config, ConnectionInfo info);

    // Takes the tunnel down and forgets the record, also when the take-down fails. With nothing recorded and
    // no tunnel service installed it does nothing and succeeds. Blocks while the take-down runs.
    [[nodiscard]] Result<void> disconnect();

    [[nodiscard]] TunnelStatus status() const;
    [[nodiscard]] std::optional<ConnectionInfo> current() const;

    // The adapter's counters while a connection is recorded; none otherwise (then nothing is started) and
    // whenever they cannot be read.
    [[nodiscard]] std::optional<TunnelStats> stats() const;

private:
    struct Record {
        std::mutex mutex;
        std::optional<ConnectionInfo> current;
    };

    TunnelContext context_;
    std::unique_ptr<Record> record_;
};

} // namespace tolmar
