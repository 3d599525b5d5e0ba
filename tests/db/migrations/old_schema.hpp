// Tables as older versions of the service left them, for the upgrade tests.
#pragma once

#include <string>

#include "core/config.hpp"

namespace kelstats::test {

// The governor history keyed by user name. Its value columns are text here so that a test
// can store what an old database may hold: NULLs, numbers with signs, words.
inline std::string old_history_gov_sql() {
    return "CREATE TABLE kel_stats2_history_gov (ts VARCHAR(32), username VARCHAR(255), "
           "server_id VARCHAR(255) NOT NULL, sum_cpu VARCHAR(32), sum_write VARCHAR(32), "
           "sum_read VARCHAR(32), limit_cpu_on_period_end VARCHAR(32), "
           "limit_read_on_period_end VARCHAR(32), limit_write_on_period_end VARCHAR(32), "
           "cause_of_restrict VARCHAR(32))";
}

inline std::string old_history_gov_index_sql() {
    return "CREATE INDEX ix_kel_stats2_history_gov_ts ON kel_stats2_history_gov (ts)";
}

// The incident table before dump_time and snapshot_count.
inline std::string old_incident_sql() {
    return "CREATE TABLE kel_stats2_incident (uid INTEGER NOT NULL, server_id VARCHAR(255) NOT "
           "NULL, incident_start_time INTEGER NOT NULL, incident_end_time INTEGER, PRIMARY KEY "
           "(uid, server_id, incident_start_time))";
}

inline std::string old_snapshot_sql() {
    return "CREATE TABLE kel_stats2_snapshot (uid INTEGER, server_id VARCHAR(255), "
           "incident_start_time INTEGER, ts INTEGER, snapshot VARCHAR(255))";
}

}  // namespace kelstats::test
