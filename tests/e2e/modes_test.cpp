// kel-create-db's database modes as an operator meets them, on each back end: the default run
// on an empty and on an up-to-date database, --validate, --recreate, --create-missing-tables
// and the precedence among them. Every run happens inside a Sandbox; what a run leaves behind
// is read with the back end's own command-line client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/fault_support.hpp"
#include "e2e/sandbox.hpp"
#include "support/db_servers.hpp"
#include "support/schema_queries.hpp"
#include "support/schema_texts.hpp"

namespace kelstats::test {
namespace {

using core::DbKind;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAreArray;

using Args = std::vector<std::string>;
using Lines = std::vector<std::string>;

// The revision a finished database must record. expect_complete_schema() compares alembic_version
// with it and kValidTail quotes it in the expected log, so both expectations move together when
// the head revision changes.
constexpr std::string_view kHead = "54d3ae3043dd";

// Kept in alphabetical order, because tables() sorts what the client returns and ElementsAreArray
// compares position by position. A new table has to be inserted at its sorted place, not appended.
const Lines kAllTables = {
    "alembic_version",        "kel_stats2_bursting_events",
    "kel_stats2_history",     "kel_stats2_history_gov",
    "kel_stats2_history_x60", "kel_stats2_incident",
    "kel_stats2_servers",     "kel_stats2_user",
};

// The tables' own single-column indexes, then the composite ones every default run adds.
const Lines kAllIndexes = {
    "ix_kel_stats2_history_created",
    "ix_kel_stats2_history_x60_created",
    "ix_kel_stats2_history_gov_ts_2",
    "ix_kel_stats2_incident_uid",
    "ix_kel_stats2_incident_server_id",
    "ix_kel_stats2_incident_incident_start_time",
    "ix_kel_stats2_incident_incident_end_time",
    "ix_kel_stats2_user_uid",
    "ix_kel_stats2_user_server_id",
    "ix_kel_stats2_bursting_events_timestamp",
    "ix_kel_stats2_history_server_created",
    "ix_kel_stats2_history_x60_server_created",
    "ix_kel_stats2_history_gov_server_ts",
    "ix_kel_stats2_incident_server_start",
};

// In the order the tool logs its checks. kel_stats2_user has to stay last: the "no user table"
// case gets its shorter log by cutting off the final entry.
const Lines kValidatedTables = {
    "kel_stats2_history",  "kel_stats2_history_x60", "kel_stats2_history_gov",
    "kel_stats2_incident", "kel_stats2_servers",     "kel_stats2_user",
};

// The same eight tables as kAllTables, but in the order --recreate reports dropping them, with
// alembic_version last. The log comparison is ordered, so this list can't be sorted.
const Lines kDroppedTables = {
    "kel_stats2_history",         "kel_stats2_history_x60", "kel_stats2_history_gov",
    "kel_stats2_incident",        "kel_stats2_servers",     "kel_stats2_user",
    "kel_stats2_bursting_events", "alembic_version",
};

// A few rows in several tables, the way the collectors leave them.
const Lines kSampleRows = {
    "INSERT INTO kel_stats2_history (id, created, server_id, cpu) "
    "VALUES (1000, 1700000000, 'localhost', 5);",
    "INSERT INTO kel_stats2_incident (uid, server_id, incident_start_time) "
    "VALUES (1000, 'localhost', 1700000000);",
    "INSERT INTO kel_stats2_user (uid, server_id, user_name) VALUES (1000, 'localhost', 'alice');",
    "INSERT INTO kel_stats2_bursting_events (server_id, kel_id, timestamp, event_type) "
    "VALUES ('localhost', 1000, 1700000000, 1);",
};
// The tables that kSampleRows fills, one row each. A count of 1 after a run therefore means the
// table was left alone, and 0 means it was rebuilt.
const Lines kSampleTables = {"kel_stats2_history", "kel_stats2_incident", "kel_stats2_user",
                             "kel_stats2_bursting_events"};

// Joins the parts in the order given, since the expected logs are compared line by line.
Lines concat(std::initializer_list<Lines> parts) {
    Lines all;
    for (const Lines& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// Builds one expected log line per name. The prefix carries the level and the indentation, so
// "INFO   OK: " and "kel_stats2_user" give "INFO   OK: kel_stats2_user", the form log_entries()
// returns.
Lines prefixed(std::string_view prefix, const Lines& names) {
    Lines out;
    for (const std::string& name : names) {
        out.push_back(fmt::format("{}{}", prefix, name));
    }
    return out;
}

const Lines kValidating = {"INFO Validating database structure..."};
const Lines kValidTail = {fmt::format("INFO   Alembic version: {}", kHead),
                          "INFO Database structure is valid."};
// Built from kDroppedTables, which must stay defined above it: namespace-scope objects of one
// source file are initialised from top to bottom.
const Lines kRecreating =
    concat({{"WARN Recreating database tables..."}, prefixed("INFO   Dropped: ", kDroppedTables)});
// Expected whenever the table check runs: on an empty database, after --recreate, and with
// --create-missing-tables on a database already at the head revision.
const Lines kBuildNew = {"INFO Creating missing tables (if any)...",
                         "INFO Missing tables check complete", "INFO Database setup complete."};
const Lines kUpToDate = {"INFO Database setup complete."};

// The records at WARN and above among `log`: what a run that should write `log` may warn.
std::vector<std::string_view> warnings_in(const Lines& log) {
    std::vector<std::string_view> out;
    for (const std::string& entry : log) {
        if (entry.starts_with("WARN ") || entry.starts_with("ERROR ")) {
            out.push_back(entry);
        }
    }
    return out;
}

// One sandboxed installation of the tool with its own database of `kind`.
class Installation {
  public:
    // SQLite gets no connect_string: query() finds its file in the sandbox's own /var/kel
    // directory. Other back ends first get a TestDatabase, whose connect string then goes into the
    // configuration the tool reads.
    explicit Installation(DbKind kind) : kind_(kind) {
        if (kind == DbKind::Sqlite) {
            sandbox_.write_config("db_type=sqlite\n");
            return;
        }
        database_.emplace(kind);
        sandbox_.write_config(fmt::format("db_type={}\nconnect_string={}\n", db_type_text(kind),
                                          database_->config().connect_string));
    }

    RunResult run(const Args& args, RunOptions opts = {}) const {
        return sandbox_.run(args, std::move(opts));
    }

    // Runs `sql` through the back end's client, outside the tool.
    std::string query(std::string_view sql) const {
        // database_ is set for each back end but SQLite, so its presence also selects the client.
        if (database_) {
            return database_->admin_query(sql);
        }
        return sqlite_query(sandbox_.var_kel_dir() / "kelstats2.db", sql);
    }

    // Sorted here, so the comparisons don't depend on the order in which a client lists its rows.
    Lines tables() const { return sorted(query(tables_sql(kind_))); }

    // Every index but those that carry a primary key.
    Lines indexes() const { return sorted(query(indexes_sql(kind_))); }

    // One entry per row, not just the first, so a second recorded revision makes the comparison in
    // expect_complete_schema() fail.
    Lines revisions() const {
        return split_lines(query("SELECT version_num FROM alembic_version;"));
    }

    // Parses the client's text output. std::stol throws when that doesn't start with a number,
    // which ends the test instead of passing as a count of 0.
    long rows(std::string_view table) const {
        return std::stol(query(fmt::format("SELECT COUNT(*) FROM {};", table)));
    }

    // Needs the tables to exist, so the tests call it only after built() has succeeded.
    void populate() const {
        for (const std::string& sql : kSampleRows) {
            query(sql);
        }
    }

  private:
    static Lines sorted(const std::string& text) {
        Lines lines = split_lines(text);
        std::sort(lines.begin(), lines.end());
        return lines;
    }

    DbKind kind_;
    Sandbox sandbox_;
    // Empty for SQLite. Being declared last, it is destroyed before sandbox_.
    std::optional<TestDatabase> database_;
};

// A default run on a fresh database, the starting point of most tests here.
::testing::AssertionResult built(const Installation& db) {
    // Only the exit status decides; the tool's stderr goes into the failure message. Callers wrap
    // this in ASSERT_TRUE, because nothing after a failed build would mean much.
    const RunResult r = db.run({});
    if (r.status != 0) {
        return ::testing::AssertionFailure() << "default run exited " << r.status << ": " << r.err;
    }
    return ::testing::AssertionSuccess();
}

// Matches exactly in both directions: a leftover table or index fails as surely as a lost one.
// Indexes are compared without order because kAllIndexes is grouped by origin rather than sorted.
// The checks are EXPECTs, so one mismatch doesn't hide the others.
void expect_complete_schema(const Installation& db) {
    EXPECT_THAT(db.tables(), ElementsAreArray(kAllTables));
    EXPECT_THAT(db.indexes(), UnorderedElementsAreArray(kAllIndexes));
    EXPECT_THAT(db.revisions(), ElementsAreArray({std::string(kHead)}));
}

class Modes : public ::testing::TestWithParam<DbKind> {
  protected:
    void SetUp() override {
        KELSTATS_REQUIRE_AVAILABLE(unless_root("needs root for private mount namespaces"));
        KELSTATS_REQUIRE_SERVER(GetParam());
        db_.emplace(GetParam());
    }

    const Installation& db() const { return *db_; }

    std::optional<Installation> db_;
};

// --- The default run -----------------------------------------------------------------------

TEST_P(Modes, DefaultRunBuildsEmptyDatabaseAndSecondRunChangesNothing) {
    const RunResult first = db().run({});
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.err, "");
    // A new database is built from the catalogue and stamped: no revision is replayed.
    EXPECT_THAT(log_entries(first.out), ElementsAreArray(kBuildNew));
    expect_complete_schema(db());

    // The same installation again: now the revision is recorded, so the log shrinks from three
    // lines to one and the schema must still match exactly.
    const RunResult second = db().run({});
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.err, "");
    EXPECT_THAT(log_entries(second.out), ElementsAreArray(kUpToDate));
    expect_complete_schema(db());
}

// --- --validate ----------------------------------------------------------------------------

TEST_P(Modes, ValidateChecksTablesAndReportsTheRevision) {
    const Lines all_ok = prefixed("INFO   OK: ", kValidatedTables);
    const struct {
        std::string_view name;
        std::optional<std::string_view> dropped;
        int status;
        Lines log;
        std::string_view err;
    } cases[] = {
        {"complete", std::nullopt, 0, concat({kValidating, all_ok, kValidTail}), ""},
        {"no user table", "kel_stats2_user", 1,
         concat({kValidating, Lines(all_ok.begin(), all_ok.end() - 1)}),
         "Error: Database validation failed\n\nCaused by:\n"
         "    Table 'kel_stats2_user' does not exist\n"},
        {"no alembic_version", "alembic_version", 0,
         concat({kValidating,
                 all_ok,
                 {"WARN   No alembic_version found", "INFO Database structure is valid."}}),
         ""},
        // The bursting events table is not among the checked ones.
        {"no bursting events", "kel_stats2_bursting_events", 0,
         concat({kValidating, all_ok, kValidTail}), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Installation db(GetParam());
        ASSERT_TRUE(built(db));
        if (c.dropped) {
            db.query(fmt::format("DROP TABLE {};", *c.dropped));
        }
        const Lines tables = db.tables();
        const Lines indexes = db.indexes();

        const RunResult r = db.run({"--validate"}, {.expected_warnings = warnings_in(c.log)});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_THAT(log_entries(r.out), ElementsAreArray(c.log));
        // Validation only looks: nothing missing is added back.
        EXPECT_EQ(db.tables(), tables);
        EXPECT_EQ(db.indexes(), indexes);
    }
}

// --recreate comes first on the command line, so a pass shows that --validate wins whatever its
// position. The surviving sample rows prove that no table was dropped and rebuilt, which a look at
// the schema alone could not tell.
TEST_P(Modes, ValidateWithRecreateOnlyValidates) {
    ASSERT_TRUE(built(db()));
    db().populate();

    const RunResult r = db().run({"--recreate", "--validate"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_THAT(log_entries(r.out),
                ElementsAreArray(
                    concat({kValidating, prefixed("INFO   OK: ", kValidatedTables), kValidTail})));
    for (const std::string& table : kSampleTables) {
        EXPECT_EQ(db().rows(table), 1) << table;
    }
    expect_complete_schema(db());
}

// --- --recreate ----------------------------------------------------------------------------

TEST_P(Modes, RecreateDropsPopulatedTablesAndRebuilds) {
    ASSERT_TRUE(built(db()));
    db().populate();
    // An index of the operator's own shows that the table was dropped, not merely emptied.
    db().query("CREATE INDEX ix_operator_probe ON kel_stats2_bursting_events (event_type);");

    const RunResult r = db().run({"--recreate"}, {.expected_warnings = warnings_in(kRecreating)});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_THAT(log_entries(r.out), ElementsAreArray(concat({kRecreating, kBuildNew})));
    for (const std::string& table : kSampleTables) {
        EXPECT_EQ(db().rows(table), 0) << table;
    }
    expect_complete_schema(db());
}

TEST_P(Modes, RecreateOnEmptyDatabaseBuildsEverything) {
    const RunResult r = db().run({"--recreate"}, {.expected_warnings = warnings_in(kRecreating)});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_THAT(log_entries(r.out), ElementsAreArray(concat({kRecreating, kBuildNew})));
    expect_complete_schema(db());
}

// --- --create-missing-tables ---------------------------------------------------------------

// Of an existing database, the migration runner only rebuilds the tables its revisions
// introduced; any other lost table needs --create-missing-tables, which runs after it.
TEST_P(Modes, CreateMissingTablesRestoresWhatTheRunnerLeavesOut) {
    for (const std::string_view table : {"kel_stats2_servers", "kel_stats2_user"}) {
        SCOPED_TRACE(table);
        const Installation db(GetParam());
        ASSERT_TRUE(built(db));
        db.query(fmt::format("DROP TABLE {};", table));
        Lines without = kAllTables;
        std::erase(without, std::string(table));

        // The run creates no table, but says which one is missing and how to add it.
        const std::string missing = fmt::format(
            "WARN Table '{0}' is missing: run kel-create-db --create-missing-tables to create it "
            "table={0}",
            table);
        const RunResult plain = db.run({}, {.expected_warnings = {missing}});
        EXPECT_EQ(plain.status, 0);
        EXPECT_EQ(plain.err, "");
        EXPECT_THAT(log_entries(plain.out), ElementsAre(missing, "INFO Database setup complete."));
        EXPECT_THAT(db.tables(), ElementsAreArray(without));

        const RunResult r = db.run({"--create-missing-tables"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        // One table check only, and no revision: the head is already recorded.
        EXPECT_THAT(log_entries(r.out), ElementsAreArray(kBuildNew));
        expect_complete_schema(db);
    }
}

// --- --print-sql ---------------------------------------------------------------------------

TEST_P(Modes, PrintSqlWinsOverEveryDatabaseMode) {
    ASSERT_TRUE(built(db()));
    db().populate();

    const RunResult r =
        db().run({"--recreate", "--print-sql", "--create-missing-tables", "--validate"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              fmt::format("-- kel-stats database schema\n-- Target database type: {}\n\n{}\n",
                          core::db_kind_name(GetParam()), schema_text(GetParam())));
    for (const std::string& table : kSampleTables) {
        EXPECT_EQ(db().rows(table), 1) << table;
    }
    expect_complete_schema(db());
}

INSTANTIATE_TEST_SUITE_P(BackEnds, Modes, ::testing::ValuesIn(core::ALL_DB_KINDS),
                         [](const auto& info) {
                             // Becomes the suffix of each test's name. GoogleTest accepts only
                             // letters, digits and underscores there, and the names must differ
                             // between back ends.
                             return std::string(core::db_kind_name(info.param));
                         });

}  // namespace
}  // namespace kelstats::test
