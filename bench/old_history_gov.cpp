/*
 * Builds a database laid out as an earlier schema revision had it and fills it with synthetic
 * governor history. The database server generates the history rows itself from a row counter, so
 * one INSERT covers any size and the same count always gives the same data. The SQL is assembled
 * per database kind, since sequences, integer division and padding differ between them. Tables
 * have to exist before the fills run, and the revision is recorded after both fills.
 */
#include "old_history_gov.hpp"

#include <fmt/format.h>

#include "db/engine/engine.hpp"
#include "db/migrations/introspection.hpp"
#include "db/migrations/old_schema.hpp"
#include "db/migrations/runner.hpp"
#include "failure.hpp"

namespace kelstats::bench {

namespace {

using core::DbKind;

// The governor history as databases before revision 15fed017ca0b have it.
using db::migrations::SqlType;
constexpr db::migrations::ColumnDef kOldColumns[] = {
    {"ts", SqlType::Integer, true},
    {"username", SqlType::Varchar255, true},
    {"server_id", SqlType::Varchar255, true},
    {"sum_cpu", SqlType::Floating, false},
    {"sum_write", SqlType::Floating, false},
    {"sum_read", SqlType::Floating, false},
    {"limit_cpu_on_period_end", SqlType::Integer, false},
    {"limit_read_on_period_end", SqlType::Integer, false},
    {"limit_write_on_period_end", SqlType::Integer, false},
    {"cause_of_restrict", SqlType::Integer, false},
};
constexpr std::string_view kOldKey[] = {"ts", "username", "server_id"};
constexpr db::migrations::IndexDef kOldIndexes[] = {{"ts", "ts"}};

// Gives the same user name a different uid on each server: k = 7 is 20007 here and 30007 on the
// other. The ranges stay apart while k is below 10000.
std::int64_t uid_of(int k, bool this_server) {
    return (this_server ? 20000 : 30000) + k;
}

}  // namespace

const db::migrations::TableDef OLD_HISTORY_GOV{"kel_stats2_history_gov", kOldColumns, kOldKey,
                                               kOldIndexes, 12};

std::string user_name(int k) {
    return fmt::format("site{:04}", k);
}

std::string old_history_gov_fill_sql(DbKind kind, std::uint64_t rows) {
    const bool mysql = kind == DbKind::Mysql;
    // MySQL's / yields a fraction even for integers, so it needs DIV; in SQLite and PostgreSQL /
    // between integers already truncates.
    const auto div = [&](std::string_view a, int b) {
        return mysql ? fmt::format("({} DIV {})", a, b) : fmt::format("({} / {})", a, b);
    };
    // Each form must produce the same text as user_name(), zero-padded to four digits, or history
    // rows would not match kel_stats2_user.
    std::string username;
    switch (kind) {
        case DbKind::Sqlite:
            username = "printf('site%04d', i % 300)";
            break;
        case DbKind::Mysql:
            username = "CONCAT('site', LPAD(i % 300, 4, '0'))";
            break;
        case DbKind::Postgresql:
            username = "'site' || lpad((i % 300)::text, 4, '0')";
            break;
    }
    // Every 600 rows share one minute: the first 300 belong to kServerId, the next 300 to
    // kOtherServerId, which keeps (ts, username, server_id) unique. For example i = 950 gives
    // minute 1, so ts 1700000060, site0050 and half 3, which is odd, so the other server. Limits
    // depend on i % 300 alone and so stay constant per user.
    const std::string select = fmt::format(
        "SELECT 1700000000 + {minute} * 60, {username}, "
        "CASE WHEN {half} % 2 = 0 THEN '{here}' ELSE '{other}' END, "
        "(i * 37 % 10000) / 100.0, (i * 7919 % 1000000) / 8.0, (i * 104729 % 1000000) / 4.0, "
        "100 * (1 + i % 300 % 4), 1048576 * (1 + i % 300 % 8), 524288 * (1 + i % 300 % 8), "
        "CASE WHEN i % 53 = 0 THEN 1 + i % 3 ELSE 0 END",
        fmt::arg("minute", div("i", 600)), fmt::arg("username", username),
        fmt::arg("half", div("i", 300)), fmt::arg("here", kServerId),
        fmt::arg("other", kOtherServerId));
    const std::string insert = fmt::format(
        "INSERT INTO {} (ts, username, server_id, sum_cpu, sum_write, sum_read, "
        "limit_cpu_on_period_end, limit_read_on_period_end, limit_write_on_period_end, "
        "cause_of_restrict)",
        OLD_HISTORY_GOV.name);
    switch (kind) {
        case DbKind::Sqlite:
            return fmt::format(
                "WITH RECURSIVE seq(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM seq WHERE i + 1 < "
                "{}) {} {} FROM seq",
                rows, insert, select);
        case DbKind::Mysql:
            // The Sequence engine's virtual tables; a recursive CTE stops at
            // max_recursive_iterations.
            return fmt::format("{} {} FROM (SELECT seq AS i FROM seq_0_to_{}) s", insert, select,
                               rows - 1);
        // Both bounds are inclusive, hence rows - 1. The bigint start makes i a bigint; as a
        // 32-bit integer, i * 104729 would overflow from i = 20506.
        case DbKind::Postgresql:
            return fmt::format("{} {} FROM generate_series(0::bigint, {}) AS s(i)", insert, select,
                               rows - 1);
    }
    return {};
}

std::string users_sql() {
    std::string sql = "INSERT INTO kel_stats2_user (uid, server_id, user_name) VALUES ";
    for (int k = 0; k < kUsers; ++k) {
        for (const bool here : {true, false}) {
            // The text ends with "VALUES " only before the first tuple, so that one gets no
            // leading comma.
            sql += fmt::format("{}({}, '{}', '{}')", sql.ends_with("VALUES ") ? "" : ", ",
                               uid_of(k, here), here ? kServerId : kOtherServerId, user_name(k));
        }
    }
    return sql;
}

void make_old_database(const core::Config& config, std::uint64_t rows) {
    namespace migrations = db::migrations;
    auto engine = check(db::Engine::connect(config, {}), "connecting to build the old database");
    const DbKind kind = config.db_type;
    for (const std::string_view table : {"kel_stats2_history", "kel_stats2_history_x60",
                                         "kel_stats2_servers", "kel_stats2_user"}) {
        check(migrations::ensure_table(*engine, migrations::table_def(table)), "creating a table");
    }
    execute(*engine, test::old_incident_sql(), "creating the old incident table");
    execute(*engine, migrations::create_table_sql(OLD_HISTORY_GOV, kind),
            "creating the old governor table");
    // The indexes are created by their own statements, before the fill, so the inserts maintain
    // them.
    for (const auto& index : OLD_HISTORY_GOV.indexes) {
        execute(*engine, migrations::create_index_sql(OLD_HISTORY_GOV, index), "indexing it");
    }
    execute(*engine, users_sql(), "filling kel_stats2_user");
    execute(*engine, old_history_gov_fill_sql(kind, rows), "filling the governor history");
    check(migrations::stamp_revision(*engine, "48efb1674139"), "recording the old revision");
    // PostgreSQL refuses VACUUM inside a transaction block, so this has to run as a statement of
    // its own. It refreshes the planner statistics and visibility map after the bulk insert.
    if (kind == DbKind::Postgresql) {
        execute(*engine, "VACUUM (ANALYZE) kel_stats2_history_gov", "vacuuming the old table");
    }
}

}  // namespace kelstats::bench
