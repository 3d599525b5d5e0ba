// The incident table's move to its current shape, and the old snapshot table's removal.
#include <gmock/gmock.h>

#include "db/migrations/catalogue.hpp"
#include "db/migrations/old_schema.hpp"
#include "db/migrations/revisions.hpp"
#include "db/migrations/schema_fixture.hpp"

namespace kelstats::db::migrations {
namespace {

namespace revision = versions::m_54d3ae3043dd_snapshot_changes;

// Adds nothing to the shared fixture; a class of its own gives these tests their own suite name to
// instantiate by.
class Snapshot : public test::SchemaTest {};

// Whether the stored incidents survive hangs on dump_time alone: with it the two rows stay,
// without it the table ends up empty, even if snapshot_count was there.
TEST_P(Snapshot, IncidentTableGetsWhatItLacks) {
    struct Case {
        std::string name;
        std::vector<std::string> extra_columns;  // added to the old table before the upgrade
        std::int64_t rows_left;                  // of the two incidents stored
    };
    const Case cases[] = {
        {"neither column", {}, 0},
        {"dump_time only", {"dump_time"}, 2},
        {"snapshot_count only", {"snapshot_count"}, 0},
        {"both columns", {"dump_time", "snapshot_count"}, 2},
    };
    // Compared as a whole set, so a column left over fails the test just as a missing one does.
    const std::set<std::string> current = {
        "uid",       "server_id",     "incident_start_time", "incident_end_time",
        "dump_time", "snapshot_count"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        exec(test::old_incident_sql());
        for (const std::string& column : c.extra_columns) {
            exec("ALTER TABLE kel_stats2_incident ADD COLUMN " + column + " INTEGER");
        }
        // Neither insert fills the added columns, so dump_time is NULL where it exists: rows are
        // kept for the column's presence, not for its value.
        exec(
            "INSERT INTO kel_stats2_incident (uid, server_id, incident_start_time) VALUES (1, 's', "
            "10)");
        exec(
            "INSERT INTO kel_stats2_incident (uid, server_id, incident_start_time) VALUES (2, 's', "
            "20)");
        ASSERT_TRUE(revision::upgrade(*engine, {}));
        EXPECT_EQ(columns("kel_stats2_incident"), current);
        EXPECT_EQ(count("kel_stats2_incident"), c.rows_left);
        // Once more changes nothing.
        ASSERT_TRUE(revision::upgrade(*engine, {}));
        EXPECT_EQ(count("kel_stats2_incident"), c.rows_left);
        // The cases share one database, so the next one needs the table gone to start from the old
        // shape with two rows.
        exec("DROP TABLE kel_stats2_incident");
    }
}

TEST_P(Snapshot, MissingIncidentTableIsCreatedAndTheSnapshotTableDropped) {
    exec(test::old_snapshot_sql());
    exec("INSERT INTO kel_stats2_snapshot (uid, snapshot) VALUES (1, 'x')");
    // Discards what the setup logged, so that the next call returns the upgrade's records.
    take_log();
    ASSERT_TRUE(revision::upgrade(*engine, {}));
    const auto log = take_log();
    std::vector<test::LogRecord> own;
    for (const auto& r : log) {
        if (r.target == revision::LOG_TARGET) {
            own.push_back(r);
        }
    }
    // Fatal on a mismatch, because own[0] is read next. Dropping the snapshot table must add no
    // second record under this target.
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0].message, "incident absent — creating at post-migration shape (ZAVT-4385)");
    EXPECT_EQ(own[0].field("table"), "kel_stats2_incident");
    // The snapshot table goes even though it still holds a row.
    EXPECT_EQ(tables(), (std::set<std::string>{"kel_stats2_incident"}));
    for (const char* index : {"ix_kel_stats2_incident_uid", "ix_kel_stats2_incident_server_id",
                              "ix_kel_stats2_incident_incident_start_time",
                              "ix_kel_stats2_incident_incident_end_time"}) {
        EXPECT_TRUE(indexes().count(index)) << index;
    }
}

KELSTATS_ALL_BACKENDS(Snapshot);

}  // namespace
}  // namespace kelstats::db::migrations
