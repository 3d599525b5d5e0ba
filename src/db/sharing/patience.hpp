// How long the tool's schema work waits for what other clients hold, and how often it says so
// while it waits: the same for the schema lock and for the locks of a table.
#pragma once

#include <chrono>

#include "db/run_record.hpp"

namespace kelstats::db {

// A 5M-row governor history conversion takes about a minute on a quiet server and can take ten
// times that on a loaded one; thirty minutes covers that and a killed holder's lease on a
// cluster, and still ends a run stuck behind a holder that hangs.
inline constexpr std::chrono::seconds GIVE_UP_AFTER{1800};
inline constexpr std::chrono::milliseconds REPORT_EVERY{30000};

// How a schema change waits for the locks of a table in service (db/sharing/table_change.hpp).
struct TableLockPatience {
    std::chrono::seconds give_up = GIVE_UP_AFTER;
    std::chrono::milliseconds report_every = REPORT_EVERY;
    // How long one statement may wait for a lock, and so keep the writers behind it waiting. A
    // collector's own transactions take milliseconds, so a table that only they use is free
    // well within it; one held longer is held by something that will not let go soon.
    std::chrono::milliseconds statement_wait{1000};
    // The pauses between attempts, in which the writers queued behind the last one go through.
    std::chrono::milliseconds first_pause{500};
    std::chrono::milliseconds longest_pause{5000};
    // Where the time waited for tables is counted, when the run keeps an account.
    RunRecord* record = nullptr;
};

}  // namespace kelstats::db
