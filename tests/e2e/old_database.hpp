// A database as the service's older versions left it at revision 48efb1674139, for the tests
// that upgrade one through the whole binary.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/config.hpp"

namespace kelstats::test {

struct OldDatabase {
    std::int64_t rows;   // governor history rows, ts 1 to rows
    std::int64_t users;  // spread over "user0" to "user<users-1>"; all but user0 have a uid
    // A server that insists on primary keys (a Galera cluster) could not have held the old
    // keyless governor table; there it is keyed on (ts, username, server_id).
    bool keyed = false;

    // Rows the conversion copies: those of user0 are skipped.
    std::int64_t copyable() const { return rows - rows / users; }
};

// What converting it warns, of user0.
inline constexpr std::string_view kUser0HasNoUid =
    "WARN Can't obtain uid for user during history_gov migration username=user0 "
    "server_id=srv-old";

// The SQL that builds it in an empty database: the governor history keyed by user name and
// the old incident table, next to the tables that have not changed since, recorded at
// 48efb1674139, the governor rows of the server "srv-old".
std::string old_database_sql(core::DbKind kind, const OldDatabase& shape);

}  // namespace kelstats::test
