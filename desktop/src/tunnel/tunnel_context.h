// What the tunnel layer reaches outside the process, in one place, so tests can point it at fake programs and
// shorten its waits. A default-constructed context is the production one.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include "platform/system.h"
#include "tunnel/program_search.h"

namespace tolmar {

// The waits between the desktop program and the helper service.
struct TunnelTiming {
    // result.json is read at once, then again after each interval, until the deadline has passed. The one
    // deadline of a request covers everything it waits for: getting its files into the user's folder while
    // another user's entry is in the way (the helper service claims it within one turn), then the answer.
    std::chrono::milliseconds result_poll_interval{250};
    std::chrono::milliseconds result_deadline{40'000};
    // After an elevated repair, the helper service is checked this many times, one interval apart.
    int service_start_checks = 40;
    std::chrono::milliseconds service_check_interval{250};
    // An elevated run is given up after this long: time enough to answer the prompt.
    std::chrono::milliseconds elevated_run_timeout{300'000};
};

struct TunnelContext {
    // The system tools, started by these names or paths.
    std::filesystem::path sc = system_tool("sc");
    std::filesystem::path powershell = system_tool("powershell");
    // This user's own local data folder, where the elevated fallback's configuration goes; tests point it at a
    // folder of their own (on Windows the known folder does not follow the environment).
    std::function<std::optional<std::filesystem::path>()> local_data_dir = [] { return local_app_data_dir(); };
    // The resource folder record whose candidates the program search uses.
    const ResourceDir* resource_dir = &RESOURCE_DIR;
    TunnelTiming timing;
    // Answers in result.json count only when the helper service wrote them (a file of the system's service
    // account that nobody else may write). Tests that stand in for the helper service as an ordinary user also
    // let files of their own user count.
    bool accept_own_answers = false;

    [[nodiscard]] std::vector<std::filesystem::path> candidates() const {
        return resource_dir_candidates(*resource_dir);
    }
};

} // namespace tolmar
