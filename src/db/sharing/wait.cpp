/*
 * Decides after each failed try whether to report, go on or stop, and sleeps between tries;
 * callers alternate failed_try() and pause(), which share the start and the next report's time.
 */
#include "db/sharing/wait.hpp"

#include <algorithm>
#include <thread>

namespace kelstats::db {

Wait::Say Wait::failed_try() {
    const Clock::time_point now = Clock::now();
    // The first failure gives Begun even with no patience left, so giving up takes a second one.
    if (!next_report_) {
        next_report_ = now + report_every_;
        return Say::Begun;
    }
    if (now - started_ >= give_up_) {
        return Say::GivenUp;
    }
    if (now >= *next_report_) {
        *next_report_ += report_every_;
        return Say::Still;
    }
    return Say::Nothing;
}

void Wait::pause() {
    const Clock::time_point now = Clock::now();
    Clock::time_point until = std::min(now + pauses_.next(), started_ + give_up_);
    if (next_report_) {
        // Waking early for a report also means an earlier try.
        until = std::min(until, *next_report_);
    }
    std::this_thread::sleep_until(until);
}

std::uint64_t Wait::waited_seconds() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started_).count());
}

}  // namespace kelstats::db
