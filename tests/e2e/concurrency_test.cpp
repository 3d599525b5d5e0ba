// A fleet of servers sharing one database, as a package update runs the tool on all of them
// within seconds: twelve default runs let go at the same moment, on a new database and on an
// old one with governor history, several rounds. Every run must succeed, and the database
// must end complete, recorded once at the head, every governor row converted exactly once.
#include "e2e/concurrency_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include "db/engine/engine.hpp"
#include "db/lock/schema_lock.hpp"
#include "support/db_servers.hpp"
#include "support/temp_dir.hpp"

namespace kelstats::test {
namespace {

using core::DbKind;

class Simultaneous : public ::testing::TestWithParam<DbKind> {
  protected:
    void SetUp() override {
        KELSTATS_REQUIRE_AVAILABLE(unless_root("needs root for private mount namespaces"));
        KELSTATS_REQUIRE_SERVER(GetParam());
    }

    // One shared database for every run of a round: a fresh server database, or a SQLite
    // file that every sandbox sees as its own /var/kel/kelstats2.db.
    void race(bool old) {
        const DbKind kind = GetParam();
        RaceTally tally;
        for (int round = 0; round < kRaceRounds; ++round) {
            std::optional<TestDatabase> database;
            TempDir sqlite_dir;
            std::vector<Sandbox> fleet(kRaceRuns);
            for (Sandbox& s : fleet) {
                if (kind == DbKind::Sqlite) {
                    s.write_config("db_type=sqlite\n");
                    s.bind(sqlite_dir.path(), "/var/kel");
                }
            }
            const std::filesystem::path sqlite_db = sqlite_dir / "kelstats2.db";
            std::function<std::string(std::string_view)> query;
            if (kind == DbKind::Sqlite) {
                query = [&](std::string_view sql) { return sqlite_query(sqlite_db, sql); };
            } else {
                database.emplace(kind);
                for (Sandbox& s : fleet) {
                    s.write_config(fmt::format("db_type={}\nconnect_string={}\n",
                                               db_type_text(kind),
                                               database->config().connect_string));
                }
                query = [&](std::string_view sql) { return database->admin_query(sql); };
            }
            if (old) {
                query(old_database_sql(kind, kRaceOldDatabase));
                for (Sandbox& s : fleet) {
                    s.expect_warnings({kUser0HasNoUid});
                }
            }
            const auto started = std::chrono::steady_clock::now();
            const std::vector<RunResult> runs = run_at_once(fleet);
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - started);
            check_race_round(kind, round, old, runs, took, fleet.front(), query, tally);
        }
        tally.print(core::db_kind_name(kind), old);
    }
};

TEST_P(Simultaneous, TwelveRunsOnANewDatabaseLeaveItCompleteAndRecordedOnce) {
    race(false);
}

TEST_P(Simultaneous, TwelveRunsOnAnOldDatabaseConvertEveryGovernorRowOnce) {
    race(true);
}

// A run that finds nothing to do takes no lock: while another run holds the schema lock, a run
// on a current database ends at once with just what a run alone says; one with work waits for
// the holder, says so, and goes on when it lets go.
TEST_P(Simultaneous, ARunWithNothingToDoTakesNoLock) {
    const DbKind kind = GetParam();
    std::optional<TestDatabase> database;
    TempDir sqlite_dir;
    Sandbox site;
    core::Config config;
    std::function<std::string(std::string_view)> query;
    if (kind == DbKind::Sqlite) {
        site.write_config("db_type=sqlite\n");
        site.bind(sqlite_dir.path(), "/var/kel");
        config.sqlite_db_path = (sqlite_dir / "kelstats2.db").string();
        query = [&](std::string_view sql) {
            return sqlite_query(sqlite_dir / "kelstats2.db", sql);
        };
    } else {
        database.emplace(kind);
        config = database->config();
        site.write_config(fmt::format("db_type={}\nconnect_string={}\n", db_type_text(kind),
                                      config.connect_string));
        query = [&](std::string_view sql) { return database->admin_query(sql); };
    }
    ASSERT_EQ(site.run({}).status, 0);
    const RunResult alone = site.run({});
    ASSERT_EQ(alone.status, 0) << alone.out << alone.err;

    auto engine = db::Engine::connect(config, {});
    ASSERT_TRUE(engine) << engine.error().display();
    auto held = db::take_schema_lock(*engine, config);
    ASSERT_TRUE(held && held->lock) << (held ? "no lock" : held.error().display());
    const RunResult current = site.run({}, {.timeout = std::chrono::seconds(20)});
    EXPECT_EQ(current.status, 0) << current.out << current.err;
    EXPECT_EQ(log_entries(current.out), log_entries(alone.out));

    // With a composite index to build, the run waits for the holder.
    query(kind == DbKind::Mysql
              ? "DROP INDEX ix_kel_stats2_history_server_created ON kel_stats2_history;"
              : "DROP INDEX ix_kel_stats2_history_server_created;");
    bool released = false;
    const RunResult working =
        site.run({}, {.timeout = std::chrono::seconds(60), .on_output = [&](std::string_view out) {
                          if (!released && out.find("Waiting for another run") != out.npos) {
                              released = true;
                              EXPECT_TRUE(held->lock->release());
                          }
                      }});
    EXPECT_EQ(working.status, 0) << working.out << working.err;
    EXPECT_TRUE(released) << working.out;
    EXPECT_THAT(working.out, ::testing::HasSubstr("The other run has finished; going on"));
    EXPECT_EQ(
        query(kind == DbKind::Postgresql ? "SELECT COUNT(*) FROM pg_indexes WHERE indexname = "
                                           "'ix_kel_stats2_history_server_created';"
              : kind == DbKind::Mysql
                  ? "SELECT COUNT(DISTINCT index_name) FROM information_schema.statistics "
                    "WHERE table_schema = DATABASE() AND index_name = "
                    "'ix_kel_stats2_history_server_created';"
                  : "SELECT COUNT(*) FROM sqlite_master WHERE name = "
                    "'ix_kel_stats2_history_server_created';"),
        "1\n");
}

// One run builds a composite index concurrently on a table in service while others wait for the
// schema lock: PostgreSQL's build waits for every transaction older than it, so a run that waited
// inside one, or a lock holder that kept a snapshot, would wait for it and it for them. They all
// end, and the index is there.
TEST(ConcurrentIndexBuild, RunsWaitingMeanwhileForTheSchemaLockAllEnd) {
    KELSTATS_REQUIRE_AVAILABLE(unless_root("needs root for private mount namespaces"));
    KELSTATS_REQUIRE_SERVER(DbKind::Postgresql);
    TestDatabase database(DbKind::Postgresql);
    std::vector<Sandbox> fleet(4);
    for (Sandbox& s : fleet) {
        s.write_config(fmt::format("db_type=postgresql\nconnect_string={}\n",
                                   database.config().connect_string));
    }
    ASSERT_EQ(fleet.front().run({}).status, 0);
    database.admin_query(
        "DROP INDEX ix_kel_stats2_history_server_created; INSERT INTO kel_stats2_history (id, "
        "created, server_id, cpu) SELECT i, 1700000000 + i, 'srv', i % 100 FROM "
        "generate_series(1, 1000000) AS i; VACUUM ANALYZE kel_stats2_history;");

    const std::vector<RunResult> runs = run_at_once(fleet);
    int waited = 0;
    for (const RunResult& r : runs) {
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        waited += r.out.find("Waiting for another run") != std::string::npos ? 1 : 0;
    }
    EXPECT_GT(waited, 0) << "no run met the build";
    EXPECT_EQ(database.admin_query("SELECT x.indisvalid FROM pg_index x JOIN pg_class i ON i.oid = "
                                   "x.indexrelid WHERE i.relname = "
                                   "'ix_kel_stats2_history_server_created'"),
              "t\n");
}

INSTANTIATE_TEST_SUITE_P(BackEnds, Simultaneous, ::testing::ValuesIn(core::ALL_DB_KINDS),
                         [](const auto& info) {
                             return std::string(core::db_kind_name(info.param));
                         });

}  // namespace
}  // namespace kelstats::test
