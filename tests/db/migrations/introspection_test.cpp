/*
 * Runs the existence checks and the creation of missing tables against live databases. The
 * starting state is built with exec(), through the engine, while tables() and indexes() read the
 * outcome through the database's own client, so the code under test does not vouch for itself.
 * take_log() empties the record buffer, which ties a check of messages to the calls made since the
 * previous one.
 */
#include "db/migrations/introspection.hpp"

#include <gmock/gmock.h>

#include "db/migrations/schema_fixture.hpp"

namespace kelstats::db::migrations {
namespace {

using test::SchemaTest;

const std::set<std::string> kCatalogueTables = {
    "kel_stats2_history",        "kel_stats2_history_x60", "kel_stats2_history_gov",
    "kel_stats2_incident",       "kel_stats2_servers",     "kel_stats2_user",
    "kel_stats2_bursting_events"};

// create_missing_tables() makes exactly these ten; the composite indexes come from a full
// migration run. The test compares for equality, so a new single-column index in the catalogue has
// to be listed here too.
const std::set<std::string> kSingleColumnIndexes = {"ix_kel_stats2_history_created",
                                                    "ix_kel_stats2_history_x60_created",
                                                    "ix_kel_stats2_history_gov_ts_2",
                                                    "ix_kel_stats2_incident_uid",
                                                    "ix_kel_stats2_incident_server_id",
                                                    "ix_kel_stats2_incident_incident_start_time",
                                                    "ix_kel_stats2_incident_incident_end_time",
                                                    "ix_kel_stats2_user_uid",
                                                    "ix_kel_stats2_user_server_id",
                                                    "ix_kel_stats2_bursting_events_timestamp"};

using Introspection = SchemaTest;

TEST_P(Introspection, ExistenceChecksLookOnlyAtTheirOwnTable) {
    exec("CREATE TABLE t1 (a INTEGER, b INTEGER)");
    exec("CREATE TABLE t2 (a INTEGER)");
    exec("CREATE INDEX ix_shared ON t1 (a)");
    EXPECT_EQ(table_exists(*engine, "t1"), true);
    EXPECT_EQ(table_exists(*engine, "t3"), false);
    EXPECT_EQ(column_exists(*engine, "t1", "b"), true);
    // Column b exists on t1 alone, so a look-up that ignored the table name would answer true
    // here.
    EXPECT_EQ(column_exists(*engine, "t2", "b"), false);
    EXPECT_EQ(column_exists(*engine, "t3", "a"), false);
    EXPECT_EQ(index_exists(*engine, "t1", "ix_shared"), true);
    EXPECT_EQ(index_exists(*engine, "t2", "ix_shared"), false);
    EXPECT_EQ(index_exists(*engine, "t1", "ix_other"), false);
}

TEST_P(Introspection, MissingTablesAreCreatedWithTheirIndexesOnly) {
    ASSERT_TRUE(create_missing_tables(*engine));
    EXPECT_EQ(tables(), kCatalogueTables);
    EXPECT_EQ(indexes(), kSingleColumnIndexes);
    EXPECT_EQ(messages(take_log()), (std::vector<std::string>{"Creating missing tables (if any)...",
                                                              "Missing tables check complete"}));

    // Nothing more on a database that has them all; a table without its indexes is not
    // repaired.
    exec("DROP INDEX ix_kel_stats2_user_uid" +
         std::string(kind() == core::DbKind::Mysql ? " ON kel_stats2_user" : ""));
    ASSERT_TRUE(create_missing_tables(*engine));
    EXPECT_EQ(tables(), kCatalogueTables);
    EXPECT_EQ(indexes().count("ix_kel_stats2_user_uid"), 0u);
    // The first call's records were taken above, so these two are the second call's own.
    EXPECT_EQ(take_log().size(), 2u);
}

// Where index names belong to the whole database rather than to one table.
using DatabaseWideIndexNames = SchemaTest;

TEST_P(DatabaseWideIndexNames, AFailedIndexLeavesTheTableAndStopsTheRest) {
    // An index of that name on another table makes the catalogue's index fail.
    exec("CREATE TABLE other (uid INTEGER)");
    exec("CREATE INDEX ix_kel_stats2_incident_server_id ON other (uid)");
    auto r = create_missing_tables(*engine);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), core::ErrorKind::Database);
    // Each table is followed by its indexes before the next table is made. The incident table and
    // its uid index therefore stay, while the start time index and the servers, user and bursting
    // events tables are not reached.
    EXPECT_EQ(tables(),
              (std::set<std::string>{"other", "kel_stats2_history", "kel_stats2_history_x60",
                                     "kel_stats2_history_gov", "kel_stats2_incident"}));
    EXPECT_EQ(indexes().count("ix_kel_stats2_incident_uid"), 1u);
    EXPECT_EQ(indexes().count("ix_kel_stats2_incident_incident_start_time"), 0u);
    EXPECT_THAT(messages(take_log()),
                ::testing::Not(::testing::Contains("Missing tables check complete")));
}

KELSTATS_ALL_BACKENDS(Introspection);
// MySQL is left out because its index names belong to one table, so the same name on another table
// would not clash.
INSTANTIATE_TEST_SUITE_P(Backends, DatabaseWideIndexNames,
                         ::testing::Values(core::DbKind::Sqlite, core::DbKind::Postgresql),
                         test::backend_name);

}  // namespace
}  // namespace kelstats::db::migrations
