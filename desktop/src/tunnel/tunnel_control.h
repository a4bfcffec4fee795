// Bringing the tunnel `tolmar` up and down: through the helper service's command files when it can, else by
// running WireGuard elevated. Everything here blocks the calling thread (child processes, sleeps, up to the
// timing's waits) and holds no lock; concurrent calls are not kept apart.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/result.h"
#include "tunnel/tunnel_context.h"

namespace tolmar {

// PROGRAMDATA (when set and valid Unicode, the empty value included) or the platform's default data base,
// joined with TolmarVPN. Worked out anew at every call.
[[nodiscard]] std::filesystem::path data_dir();

// Makes the data folder when missing (one that another user made is left to the helper service to take
// over), writes the configuration privately to tolmar.conf in this user's own folder of it (`<data>/<id>/`,
// see current_user_id), then asks the helper service when the helper program is found (repairing the service
// through one elevated run when it is not running); when that path is unavailable or fails in any way, writes
// the configuration to tolmar.conf in TolmarVPN of this user's local data folder, removes an installed tunnel
// service and installs that file through elevated WireGuard runs, once it has checked that the file is still
// this user's own. Fails with "create data dir: {}", "write config: {}" or the failure of the elevated install.
[[nodiscard]] Result<void> tunnel_up(std::string_view config, const TunnelContext& context = {});

enum class TakeDown {
    NothingToDo, // nothing recorded and no tunnel service installed: nothing was done
    Done,
};

// Takes the tunnel down: through the helper service when it runs, else (or when it fails) by removing an
// installed tunnel service elevated. Fails only with the failure of that elevated removal.
[[nodiscard]] Result<TakeDown> take_down(bool connection_recorded, const TunnelContext& context = {});

// Sends `action` ("up" or "down") to the helper service through command.json in this user's own folder of the
// data folder (made when missing, but never the data folder itself), with result.json there deleted first,
// and waits for the answer in that result.json; one that the helper service did not write (see
// TunnelContext::accept_own_answers) is no answer. One deadline, the timing's result_deadline, covers it all:
// while another user's entry is in the way of the folder, writing is tried again each poll interval. Fails with
// "write command: {}", "helper did not respond" or "helper: {the answer, trimmed}".
[[nodiscard]] Result<void> helper_request(std::string_view action, const TunnelContext& context = {});

// The request nonce for wall-clock time `now`: nanoseconds since 1970 modulo 2^64, and 1 for a time before
// 1970 or a sum of 0, so never 0.
[[nodiscard]] std::uint64_t make_nonce(std::chrono::system_clock::time_point now);

// The exact text of command.json for a request.
[[nodiscard]] std::string helper_command_text(std::string_view action, std::uint64_t nonce);

enum class HelperAnswer { NotYet, Success, Failure };

// Whether the text of result.json answers the request with `nonce`: it must hold "nonce": followed by the
// nonce's digits and then no further digit (so the answer to nonce 12 never passes for nonce 1). An answer is
// a success when the text also holds "ok":true. Plain text search; the text is never parsed.
[[nodiscard]] HelperAnswer check_helper_answer(std::string_view text, std::uint64_t nonce);

} // namespace tolmar
