/*
 * Writes one SQL script that creates the old tables, records the old revision and fills in users
 * and governor rows. The statements are ordered so that each table exists before anything is
 * inserted into it. User names are spread by remainder, which lets OldDatabase::copyable() predict
 * how many rows have a known user.
 */
#include "e2e/old_database.hpp"

#include <fmt/format.h>

#include "db/migrations/catalogue.hpp"
#include "db/migrations/old_schema.hpp"

namespace kelstats::test {

std::string old_database_sql(core::DbKind kind, const OldDatabase& shape) {
    using namespace db::migrations;
    std::string sql;
    for (const std::string_view table : {"kel_stats2_history", "kel_stats2_history_x60",
                                         "kel_stats2_servers", "kel_stats2_user"}) {
        sql += create_table_sql(table_def(table), kind) + ";\n";
    }
    sql += old_incident_sql() + ";\n";
    std::string gov = old_history_gov_sql();
    // Replaces the closing parenthesis of the CREATE TABLE statement with a key clause and a new
    // parenthesis. This relies on old_history_gov_sql() ending in ")" with no semicolon, which is
    // added below.
    if (shape.keyed) {
        gov.pop_back();
        gov += ", PRIMARY KEY (ts, username, server_id))";
    }
    sql += gov + ";\n";
    sql += old_history_gov_index_sql() + ";\n";
    sql += alembic_version_sql(kind) + ";\n";
    sql += "INSERT INTO alembic_version (version_num) VALUES ('48efb1674139');\n";
    // Starts at 1 so that user0 gets no uid. With users = 4 this adds user1 to user3 with uids
    // 5001 to 5003.
    for (std::int64_t u = 1; u < shape.users; ++u) {
        sql += fmt::format(
            "INSERT INTO kel_stats2_user (uid, server_id, user_name) "
            "VALUES ({}, 'srv-old', 'user{}');\n",
            5000 + u, u);
    }
    constexpr std::string_view kInsert =
        "INSERT INTO kel_stats2_history_gov (ts, username, server_id, sum_cpu, sum_write, "
        "sum_read, limit_cpu_on_period_end, cause_of_restrict) ";
    // Each branch generates rows 1 to shape.rows inside the server, giving row i to user i %
    // users. With 10 rows and 4 users, rows 4 and 8 fall to user0, so copyable() gives 10 - 10 / 4
    // = 8.
    switch (kind) {
        case core::DbKind::Postgresql:
            sql += fmt::format(
                "{}SELECT i::text, 'user' || (i % {}), 'srv-old', '1.5', '2', '3', '4', '1' "
                "FROM generate_series(1, {}) AS i;\n",
                kInsert, shape.users, shape.rows);
            break;
        // The server limits how often a recursive query may iterate, so the limit is raised to the
        // row count first. It holds for the session only, so the script has to run over one
        // connection.
        case core::DbKind::Mysql:
            sql += fmt::format(
                "SET SESSION max_recursive_iterations = {1};\n{0}"
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {1}) "
                "SELECT i, CONCAT('user', i % {2}), 'srv-old', '1.5', '2', '3', '4', '1' FROM n;\n",
                kInsert, shape.rows, shape.users);
            break;
        case core::DbKind::Sqlite:
            sql += fmt::format(
                "{0}WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {1}) "
                "SELECT i, 'user' || (i % {2}), 'srv-old', '1.5', '2', '3', '4', '1' FROM n;\n",
                kInsert, shape.rows, shape.users);
            break;
    }
    return sql;
}

}  // namespace kelstats::test
