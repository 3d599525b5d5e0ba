// The governor history as databases from before its uid change hold it, filled with rows that
// resolve to users of this server and of another, for the benchmarks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/config.hpp"
#include "db/migrations/catalogue.hpp"

namespace kelstats::bench {

inline constexpr std::string_view kServerId = "localhost";
inline constexpr std::string_view kOtherServerId = "peer-7f3a9c";
inline constexpr int kUsers = 300;

// The name of user `k` of the old table (0 to kUsers - 1).
std::string user_name(int k);

// kel_stats2_history_gov keyed by user name, with its time stamp index.
extern const db::migrations::TableDef OLD_HISTORY_GOV;

// Fills the old table with `rows` rows: 600 consecutive rows share one minute and cover every
// user on both servers once, so (ts, username, server_id) never repeats.
std::string old_history_gov_fill_sql(core::DbKind kind, std::uint64_t rows);

// kel_stats2_user rows for every user of the old table, on both servers.
std::string users_sql();

// The tables as a service from before the uid change left them, its governor history full with
// `rows` rows, recorded at 48efb1674139 (and on PostgreSQL vacuumed and analysed, as autovacuum
// would have long before an upgrade: history_gov_bench says why). Throws Failure.
void make_old_database(const core::Config& config, std::uint64_t rows);

}  // namespace kelstats::bench
