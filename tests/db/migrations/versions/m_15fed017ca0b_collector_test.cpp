// The governor history conversion of an SQLite database in service: a collector of the service
// writes into the database the whole time, with the 5 s busy timeout the service's programs
// use, and no insert of it may fail or wait long, whichever way the rows are copied.
#include <fmt/format.h>
#include <gmock/gmock.h>

#include <chrono>

#include "db/migrations/catalogue.hpp"
#include "db/migrations/introspection.hpp"
#include "db/migrations/old_schema.hpp"
#include "db/migrations/runner.hpp"
#include "support/collector.hpp"
#include "support/db_servers.hpp"
#include "support/temp_dir.hpp"

namespace kelstats::db::migrations {
namespace {

using namespace std::chrono_literals;

struct Case {
    std::string name;
    std::string old_table;  // the governor history's definition
    std::int64_t rows;
};

// Time stamps stored as whole numbers: the server copies the rows, range by range.
const std::string kTyped =
    "CREATE TABLE kel_stats2_history_gov (ts INTEGER NOT NULL, username VARCHAR(255) NOT NULL, "
    "server_id VARCHAR(255) NOT NULL, sum_cpu FLOAT, sum_write FLOAT, sum_read FLOAT, "
    "limit_cpu_on_period_end INTEGER, limit_read_on_period_end INTEGER, "
    "limit_write_on_period_end INTEGER, cause_of_restrict INTEGER, PRIMARY KEY (ts, username, "
    "server_id))";

TEST(SqliteInService, NoCollectorInsertFailsOrWaitsLongWhileTheGovernorHistoryIsConverted) {
    // Large enough that copying them without turns keeps the collector out for seconds.
    const Case cases[] = {
        {"the server's copy", kTyped, 1500000},
        // Text time stamps: the tool converts every row itself, reading the old table in order.
        {"the tool's copy", test::old_history_gov_sql(), 300000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TestDatabase database(DbKind::Sqlite);
        const test::TempDir config_dir;
        std::string setup;
        for (const std::string_view table :
             {"kel_stats2_history", "kel_stats2_history_x60", "kel_stats2_servers",
              "kel_stats2_user", "kel_stats2_incident"}) {
            setup += create_table_sql(table_def(table), DbKind::Sqlite) + ";\n";
        }
        setup += c.old_table + ";\n" + test::old_history_gov_index_sql() + ";\n";
        setup += fmt::format(
            "WITH RECURSIVE u(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM u WHERE k < 199) "
            "INSERT INTO kel_stats2_user (uid, server_id, user_name) SELECT 5000 + k, 'srv', "
            "'user' || k FROM u;\n"
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
            "INSERT INTO kel_stats2_history_gov (ts, username, server_id, sum_cpu, sum_write, "
            "sum_read, limit_cpu_on_period_end, cause_of_restrict) SELECT 1700000000 + i / 200, "
            "'user' || (i % 200), 'srv', 1.5, 2, 3, 4, 1 FROM n;\n",
            c.rows - 1);
        setup += alembic_version_sql(DbKind::Sqlite) +
                 ";\nINSERT INTO alembic_version (version_num) VALUES ('48efb1674139');\n";
        database.admin_query(setup);

        auto engine = Engine::connect(database.config(), {});
        ASSERT_TRUE(engine) << engine.error().display();
        test::Collector collector(database.config(), test::CollectedTable::History);
        const auto started = std::chrono::steady_clock::now();
        auto converted = run_migrations(**engine, config_dir / "kelstats2", 10000);
        const auto took = std::chrono::steady_clock::now() - started;
        const test::Collector::Figures figures = collector.stop();

        ASSERT_TRUE(converted) << converted.error().display();
        EXPECT_EQ(database.admin_query("SELECT COUNT(*) FROM kel_stats2_history_gov"),
                  fmt::format("{}\n", c.rows));
        EXPECT_EQ(figures.failures, 0u) << test::describe(figures);
        EXPECT_LT(figures.worst, 2s) << test::describe(figures);
        // Without turns the collector would have waited for all of it.
        EXPECT_GT(took, 3s) << "too few rows to tell";
    }
}

}  // namespace
}  // namespace kelstats::db::migrations
