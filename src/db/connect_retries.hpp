// Waiting for a server that cannot take a connection yet: one that refuses the TCP connection
// (still starting), or one that has no connection slot free for us (a full server, whose slots
// free up as other clients leave). Every connection of a run waits so, its first and the
// second one that reads a large table beside it.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "core/log.hpp"
#include "db/connection.hpp"
#include "db/log_targets.hpp"
#include "db/sharing/backoff.hpp"

namespace kelstats::db {

// Repeats `attempt` (given the seconds it may take) while the server refuses the connection or
// has none free, until `deadline`; any other outcome ends the wait at once. The pauses grow
// from 10 ms to 2 s, never more than a fifth of the time left, and are spread at random, so
// that a fleet's runs that met a full server do not all come back at once. A full server is
// said once, with its reason as `masked` shows it.
template <typename Attempt, typename Mask>
auto with_connect_retries(Attempt attempt, std::chrono::steady_clock::time_point deadline,
                          const Mask& masked) -> decltype(attempt(std::chrono::seconds{})) {
    using Clock = std::chrono::steady_clock;
    Backoff pauses(std::chrono::milliseconds(10), std::chrono::milliseconds(2000));
    bool said = false;
    while (true) {
        const auto seconds_left =
            std::max(std::chrono::ceil<std::chrono::seconds>(deadline - Clock::now()),
                     std::chrono::seconds(1));
        auto result = attempt(seconds_left);
        if (result || (!result.error().refused && !result.error().full)) {
            return result;
        }
        if (result.error().full && !said) {
            said = true;
            core::log::info(ENGINE_LOG_TARGET,
                            "The database server has no free connection; waiting",
                            {core::log::value("reason", masked(result.error().text))});
        }
        const Clock::duration left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) {
            // A full server's own words say more than a timeout would.
            if (result.error().full) {
                return result;
            }
            return tl::unexpected(ConnectFailure{std::string(POOL_TIMEOUT_TEXT)});
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(pauses.next(), left / 5));
    }
}

}  // namespace kelstats::db
