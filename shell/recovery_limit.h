// RecoveryLimit: how often a window brings its failed web view back before the program gives up. A page whose
// web process ends again and again (it crashes while loading, the engine cannot start) would otherwise be
// reloaded for ever; past the limit the shell ends the program with text() instead.
//
// One per window, used on the event-loop thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>

namespace tolmar::shell {

class RecoveryLimit {
public:
    using Clock = std::chrono::steady_clock;
    // At most this many recoveries within `period`; the next failure within it ends the program.
    static constexpr std::size_t recoveries = 3;
    static constexpr std::chrono::seconds period{60};

    // Records a failure at `now`. True: bring the web view back. False: this failure is one too many within the
    // period.
    bool allow(Clock::time_point now) {
        while (!recent_.empty() && now - recent_.front() >= period) {
            recent_.pop_front();
        }
        recent_.push_back(now);
        return recent_.size() <= recoveries;
    }

    // Why the program ends.
    static std::string text() {
        return "the web view failed " + std::to_string(recoveries + 1) + " times within " +
               std::to_string(period.count()) + " seconds; the program ends instead of loading the page again";
    }

private:
    std::deque<Clock::time_point> recent_;
};

} // namespace tolmar::shell
