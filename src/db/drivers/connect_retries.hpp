// Waiting for a server that cannot take a connection yet: one that refuses the TCP connection
// or says it is starting (still starting, or restarting), one that has no connection slot free
// for us (a full server, whose slots free up as other clients leave), one that a proxy in front
// of it has just lost (the connection closed during the handshake), and a standby that has just
// taken the primary's place under the address (a switchover under way). Every connection of a
// run waits so, its first and the second one that reads a large table beside it.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/backoff.hpp"
#include "core/log.hpp"
#include "db/drivers/connection.hpp"
#include "db/log_targets.hpp"

namespace kelstats::db {

// How long a server that refuses connections (one still starting, say), or has none free, is
// waited for at the start of a run.
inline constexpr std::chrono::milliseconds CONNECT_BUDGET{30000};

// Whether a connection that could not be made is worth trying again: a server still starting
// or stopping, full, behind a proxy that has just lost it, or just restarted as a standby while
// its address is switched over to another server.
constexpr bool worth_waiting_for(DbFailure kind) {
    switch (kind) {
        case DbFailure::Refused:
        case DbFailure::NotReady:
        case DbFailure::NoFreeSlot:
        case DbFailure::ConnectionLost:
        case DbFailure::ReadOnly:
            return true;
        case DbFailure::Other:
        case DbFailure::Aborted:
        case DbFailure::LockTimeout:
        case DbFailure::Busy:
        case DbFailure::Stale:
        case DbFailure::Denied:
            return false;
    }
    return false;
}

// What the run says, once, when it first waits for a reason; nothing for a refused connection,
// which is a server not there yet.
constexpr std::string_view waiting_message(DbFailure kind) {
    switch (kind) {
        case DbFailure::NoFreeSlot:
            return "The database server has no free connection; waiting";
        case DbFailure::NotReady:
            return "The database server is not ready for clients yet; waiting";
        case DbFailure::ConnectionLost:
            return "The connection to the database server was lost while connecting; waiting";
        case DbFailure::ReadOnly:
            return "The database server has just restarted as a standby, as in a switchover; "
                   "waiting for the primary";
        default:
            return {};
    }
}

// Repeats `attempt` (given the seconds it may take) while the connection cannot be made for a
// reason worth waiting out, until `deadline`; any other outcome ends the wait at once. The
// pauses grow from 10 ms to 2 s, never more than a fifth of the time left, and are spread at
// random, so that a fleet's runs that met a full server do not all come back at once. Each
// reason is said once, as `masked` shows the server's words.
template <typename Attempt, typename Mask>
auto with_connect_retries(Attempt attempt, std::chrono::steady_clock::time_point deadline,
                          const Mask& masked) -> decltype(attempt(std::chrono::seconds{})) {
    using Clock = std::chrono::steady_clock;
    core::Backoff pauses(std::chrono::milliseconds(10), std::chrono::milliseconds(2000));
    std::vector<DbFailure> said;
    while (true) {
        const auto seconds_left =
            std::max(std::chrono::ceil<std::chrono::seconds>(deadline - Clock::now()),
                     std::chrono::seconds(1));
        auto result = attempt(seconds_left);
        if (result || !worth_waiting_for(result.error().kind)) {
            return result;
        }
        const DbFailure kind = result.error().kind;
        if (const std::string_view message = waiting_message(kind);
            !message.empty() && std::find(said.begin(), said.end(), kind) == said.end()) {
            said.push_back(kind);
            core::log::info(ENGINE_LOG_TARGET, message,
                            {core::log::value("reason", masked(result.error().text))});
        }
        const Clock::duration left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) {
            // The server's own words say more than a timeout would; a refused connection has
            // none.
            if (kind != DbFailure::Refused) {
                return result;
            }
            return tl::unexpected(ConnectFailure{std::string(POOL_TIMEOUT_TEXT)});
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(pauses.next(), left / 5));
    }
}

}  // namespace kelstats::db
