/*
 * Drives whole migration runs from different starting states: empty, old, stamped part-way, or
 * holding little but the bookkeeping table. A database that counts as new is built in its final
 * shape and stamped 54d3ae3043dd with no revision applied; an existing one goes through
 * 48efb1674139, 15fed017ca0b and 54d3ae3043dd, starting after the recorded one. The tests read the
 * path taken from the log, through applied(), and the result from the database's own client.
 */
#include "db/migrations/runner.hpp"

#include <gmock/gmock.h>

#include "db/migrations/catalogue.hpp"
#include "db/migrations/introspection.hpp"
#include "db/migrations/old_schema.hpp"
#include "db/migrations/schema_fixture.hpp"

namespace kelstats::db::migrations {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Made by a migration run on top of the ten single-column indexes that come with the tables.
const std::set<std::string> kCompositeIndexes = {
    "ix_kel_stats2_history_server_created", "ix_kel_stats2_history_x60_server_created",
    "ix_kel_stats2_history_gov_server_ts", "ix_kel_stats2_incident_server_start"};

class Runner : public test::SchemaTest {
  protected:
    // The path lies in the fixture's temporary directory, so a run does not depend on a
    // configuration installed on the machine.
    tl::expected<void, Error> run() { return run_migrations(*engine, config_path()); }

    // A database as a service from before the uid change left it: no per-minute history,
    // governor history by user name, incidents without dump time, the old snapshot table.
    void make_old_database() {
        // These three take their definitions from the current catalogue; the tables whose shape
        // has changed use the old SQL below. No alembic_version is made, so a run starts at the
        // first revision.
        for (std::string_view table :
             {"kel_stats2_history", "kel_stats2_servers", "kel_stats2_user"}) {
            exec(create_table_sql(table_def(table), kind()));
        }
        exec(test::old_history_gov_sql());
        exec(test::old_incident_sql());
        exec(test::old_snapshot_sql());
        exec(
            "INSERT INTO kel_stats2_incident (uid, server_id, incident_start_time) VALUES (1, 's', "
            "2)");
    }

    // The revisions applied, in order, from the log.
    std::vector<std::string> applied(const std::vector<test::LogRecord>& records) const {
        std::vector<std::string> out;
        for (const auto& r : records) {
            // The log holds the revision with its quotation marks, which is why the expected
            // values carry escaped quotes.
            if (r.message == "applying alembic migration") {
                EXPECT_EQ(r.target, "kelstats_db::migrations");
                out.push_back(r.field("revision"));
            }
        }
        return out;
    }

    // The client prints one line per row, so comparing with a single line also proves that the
    // table holds exactly one row.
    std::string recorded() const { return query("SELECT version_num FROM alembic_version;"); }
};

TEST_P(Runner, EmptyDatabaseIsBuiltAndRecordedAtTheHead) {
    ASSERT_TRUE(run());
    EXPECT_EQ(tables().size(), 8u);
    EXPECT_TRUE(tables().count("alembic_version"));
    EXPECT_EQ(recorded(), "54d3ae3043dd\n");
    std::set<std::string> all = indexes();
    for (const std::string& name : kCompositeIndexes) {
        // erase() returns 1 only for a name that was present, so the loop checks the composite
        // indexes and removes them; of 14 indexes, 10 remain for the count below.
        EXPECT_EQ(all.erase(name), 1u) << name;
    }
    EXPECT_EQ(all.size(), 10u);
    EXPECT_THAT(applied(take_log()), ElementsAre());

    // A second run finds everything in place.
    const auto before = std::make_pair(tables(), indexes());
    ASSERT_TRUE(run());
    EXPECT_EQ(std::make_pair(tables(), indexes()), before);
    EXPECT_EQ(recorded(), "54d3ae3043dd\n");
    EXPECT_THAT(applied(take_log()), ElementsAre());
}

TEST_P(Runner, OldDatabaseWalksTheWholeChain) {
    make_old_database();
    ASSERT_TRUE(run());
    EXPECT_THAT(applied(take_log()),
                ElementsAre("\"48efb1674139\"", "\"15fed017ca0b\"", "\"54d3ae3043dd\""));
    EXPECT_EQ(recorded(), "54d3ae3043dd\n");
    EXPECT_TRUE(tables().count("kel_stats2_history_x60"));
    EXPECT_FALSE(tables().count("kel_stats2_snapshot"));
    EXPECT_TRUE(columns("kel_stats2_history_gov").count("uid"));
    EXPECT_TRUE(columns("kel_stats2_incident").count("snapshot_count"));
    // The old incident inserted by make_old_database() does not survive the upgrade.
    EXPECT_EQ(count("kel_stats2_incident"), 0);
    EXPECT_TRUE(tables().count("kel_stats2_bursting_events"));
    for (const std::string& name : kCompositeIndexes) {
        EXPECT_TRUE(indexes().count(name)) << name;
    }
}

TEST_P(Runner, TheRecordedRevisionDecidesWhatRuns) {
    struct Case {
        std::string recorded;
        std::vector<std::string> applied;
    };
    // Recorded values are matched exactly. "15fed017ca0b " with its trailing blank runs nothing,
    // though the trimmed value would lead to 54d3ae3043dd, and the upper-case value is left as it
    // was written.
    const std::vector<Case> cases = {
        {"48efb1674139", {"\"15fed017ca0b\"", "\"54d3ae3043dd\""}},
        {"15fed017ca0b", {"\"54d3ae3043dd\""}},
        {"54d3ae3043dd", {}},
        {"54D3AE3043DD", {}},
        {"15fed017ca0b ", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.recorded);
        // One service table is enough to make the database count as existing; with the bookkeeping
        // table alone, the run would build everything and apply no revision.
        exec("CREATE TABLE kel_stats2_servers (server_id VARCHAR(255) NOT NULL)");
        ASSERT_TRUE(ensure_alembic_version_table(*engine));
        exec("INSERT INTO alembic_version (version_num) VALUES ('" + c.recorded + "')");
        take_log();
        ASSERT_TRUE(run());
        EXPECT_EQ(applied(take_log()), c.applied);
        EXPECT_EQ(recorded(), (c.applied.empty() ? c.recorded : "54d3ae3043dd") + "\n");
        // All cases share one database, so each must leave it empty for the next. IF EXISTS is
        // needed because a case that starts past the first revision does not create the per-minute
        // history.
        for (const char* table :
             {"kel_stats2_servers", "alembic_version", "kel_stats2_history_x60",
              "kel_stats2_history_gov", "kel_stats2_incident", "kel_stats2_bursting_events"}) {
            exec(std::string("DROP TABLE IF EXISTS ") + table);
        }
    }
}

TEST_P(Runner, OnlyBookkeepingOrBurstingEventsCountsAsNew) {
    ASSERT_TRUE(stamp_revision(*engine, "48efb1674139"));
    exec("INSERT INTO alembic_version (version_num) VALUES ('15fed017ca0b')");
    // Both recorded rows are disregarded, since no service table exists, and a single row at the
    // head replaces them.
    ASSERT_TRUE(run());
    EXPECT_EQ(recorded(), "54d3ae3043dd\n");
    EXPECT_EQ(tables().size(), 8u);
    EXPECT_THAT(applied(take_log()), ElementsAre());

    for (const std::string& table : tables()) {
        exec("DROP TABLE " + table);
    }
    ASSERT_TRUE(ensure_table(*engine, table_def("kel_stats2_bursting_events")));
    ASSERT_TRUE(run());
    EXPECT_EQ(recorded(), "54d3ae3043dd\n");
    EXPECT_EQ(tables().size(), 8u);
}

TEST_P(Runner, SeveralRecordedRowsAreReadAsOneAndStampedAsOne) {
    make_old_database();
    // An older release's table, without a key, may hold several rows; it keeps working.
    exec("CREATE TABLE alembic_version (version_num VARCHAR(32) NOT NULL)");
    exec("INSERT INTO alembic_version (version_num) VALUES ('15fed017ca0b')");
    exec("INSERT INTO alembic_version (version_num) VALUES ('15fed017ca0b')");
    ASSERT_TRUE(run());
    EXPECT_EQ(recorded(), "54d3ae3043dd\n");
}

TEST_P(Runner, TheBookkeepingTableCannotRecordARevisionTwice) {
    ASSERT_TRUE(run());
    // Called on the engine directly because exec() would fail the test on the very error expected
    // here.
    EXPECT_FALSE(
        engine->execute("INSERT INTO alembic_version (version_num) VALUES "
                        "('54d3ae3043dd')"));
    // Stamping the revision already held succeeds where the plain insert failed, and still leaves
    // one row.
    ASSERT_TRUE(stamp_revision(*engine, "54d3ae3043dd"));
    EXPECT_EQ(recorded(), "54d3ae3043dd\n");
}

TEST_P(Runner, ExistingTablesAreNotAddedButTheCompositeIndexIsWarnedAbout) {
    // Recorded past the revision that would have created the per-minute history.
    exec(create_table_sql(table_def("kel_stats2_servers"), kind()));
    exec(create_table_sql(table_def("kel_stats2_history_gov"), kind()));
    ASSERT_TRUE(stamp_revision(*engine, "15fed017ca0b"));
    exec(test::old_incident_sql());
    take_log();
    ASSERT_TRUE(run());
    const auto log = take_log();
    EXPECT_FALSE(tables().count("kel_stats2_history_x60"));
    EXPECT_FALSE(tables().count("kel_stats2_history"));
    EXPECT_FALSE(tables().count("kel_stats2_user"));
    std::vector<std::string> warnings;
    for (const auto& r : log) {
        if (r.level == core::log::Level::Warn && r.target == "kelstats_db::migrations") {
            warnings.push_back(r.message);
        }
    }
    // The two history tables are missing, so their indexes fail, each with a warning. The run goes
    // on to create the other two and still succeeds.
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_THAT(
        warnings[0],
        ::testing::StartsWith(
            "Failed to create index ix_kel_stats2_history_server_created: Database error: "));
    EXPECT_THAT(
        warnings[1],
        ::testing::StartsWith(
            "Failed to create index ix_kel_stats2_history_x60_server_created: Database error: "));
    EXPECT_TRUE(indexes().count("ix_kel_stats2_history_gov_server_ts"));
    EXPECT_TRUE(indexes().count("ix_kel_stats2_incident_server_start"));
    EXPECT_EQ(log.back().message, "Composite indexes ensured");
}

TEST_P(Runner, ExistingDatabaseReadsTheConfiguration) {
    make_old_database();
    test::write_file(config_path(), "interval=abc\n");
    auto r = run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Configuration error: Invalid interval: abc");
    // The configuration is read before the bookkeeping table is made, so a bad interval leaves no
    // revision recorded.
    EXPECT_FALSE(tables().count("alembic_version"));
}

TEST_P(Runner, UnknownRevisionIsADatabaseError) {
    auto r = apply_revision(*engine, "abc\"\\", "localhost");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Database error: unknown alembic revision: \"abc\\\"\\\\\"");
}

KELSTATS_ALL_BACKENDS(Runner);

}  // namespace
}  // namespace kelstats::db::migrations
