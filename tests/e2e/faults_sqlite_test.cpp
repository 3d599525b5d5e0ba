// The SQLite database meeting real trouble part-way through a run: a file system that fills
// up, and another program holding the database locked longer than the tool waits. Each time
// the failed run must say so and leave a sound file, and the next run, once the trouble is
// gone, must finish what the failed one started, without losing governor history rows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <csignal>

#include <fmt/format.h>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/migrations/catalogue.hpp"
#include "db/migrations/old_schema.hpp"
#include "e2e/fault_support.hpp"
#include "e2e/sandbox.hpp"
#include "support/db_servers.hpp"

namespace kelstats::test {
namespace {

namespace fs = std::filesystem;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr std::string_view kHead = "54d3ae3043dd";
constexpr std::string_view kSetAside = "kel_stats2_history_gov_48efb1674139";
constexpr std::string_view kGovernorRevisionStarts =
    "applying alembic migration revision=\"15fed017ca0b\"";
constexpr std::string_view kGovernorRevisionEnds = "history_gov migration (15fed017ca0b) complete";
constexpr std::uint64_t kRoomy = 256ULL << 20;

// The old governor history: kGovRows rows over five user names, of which "u0" has no uid
// anywhere, so a fifth of the rows is skipped. Fewer rows than the tool's page, so the copy
// is one read and one write transaction.
constexpr int kGovRows = 30000;
constexpr int kCopyable = kGovRows - kGovRows / 5;
// What converting it warns, once.
constexpr std::string_view kU0HasNoUid =
    "WARN Can't obtain uid for user during history_gov migration username=u0 server_id=srv-old";

// A database as a service from before the uid change left it, built with the sqlite3 client.
void make_old_database(const fs::path& db) {
    std::string sql;
    for (const std::string_view table :
         {"kel_stats2_history", "kel_stats2_servers", "kel_stats2_user"}) {
        sql += db::migrations::create_table_sql(db::migrations::table_def(table),
                                                core::DbKind::Sqlite) +
               ";\n";
    }
    sql += old_history_gov_sql() + ";\n" + old_history_gov_index_sql() + ";\n" +
           old_incident_sql() + ";\n" + old_snapshot_sql() + ";\n";
    sql +=
        "INSERT INTO kel_stats2_user (uid, server_id, user_name) VALUES "
        "(1001, 'srv-old', 'u1'), (1002, 'srv-old', 'u2'), (1003, 'srv-old', 'u3'), "
        "(1004, 'srv-old', 'u4');\n"
        "INSERT INTO kel_stats2_incident (uid, server_id, incident_start_time) "
        "VALUES (1001, 'srv-old', 1700000000);\n";
    sql += fmt::format(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
        "INSERT INTO kel_stats2_history_gov (ts, username, server_id, sum_cpu, sum_write, "
        "sum_read, limit_cpu_on_period_end, cause_of_restrict) "
        "SELECT 1700000000 + i, 'u' || (i % 5), 'srv-old', i * 0.25, i, 2.5, i % 7, 1 FROM n;",
        kGovRows);
    sqlite_query(db, sql);
}

bool table_exists(const fs::path& db, std::string_view table) {
    return sqlite_value(db, fmt::format("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' "
                                        "AND name = '{}';",
                                        table)) == "1";
}

// A finished conversion: every copyable governor row once in the live table, and neither the
// set-aside table nor the one a resumed conversion stages its rows in left behind.
void expect_every_governor_row_once(const fs::path& db) {
    EXPECT_EQ(sqlite_query(db, "SELECT COUNT(*), COUNT(DISTINCT ts) FROM kel_stats2_history_gov;"),
              fmt::format("{}\t{}\n", kCopyable, kCopyable));
    EXPECT_FALSE(table_exists(db, kSetAside));
    EXPECT_FALSE(table_exists(db, "kel_stats2_history_gov_resume"));
}

// A completed run's bookkeeping: --validate passes at the head, with one revision row.
void expect_at_head(const Sandbox& sandbox, const fs::path& db) {
    const RunResult v = sandbox.run({"--validate"});
    EXPECT_EQ(v.status, 0) << v.err;
    EXPECT_THAT(v.out, HasSubstr(fmt::format("Alembic version: {}", kHead)));
    EXPECT_EQ(sqlite_query(db, "SELECT version_num FROM alembic_version;"),
              fmt::format("{}\n", kHead));
}

class SqliteFaults : public ::testing::Test {
  protected:
    void SetUp() override {
        KELSTATS_REQUIRE_AVAILABLE(unless_root("needs root for mount namespaces"));
        enter_private_mount_namespace();
    }
};

// --- A full file system --------------------------------------------------------------------

::testing::AssertionResult ran_out_of_space(const RunResult& r) {
    if (r.status == 1 && (r.err.find("Failed to reconcile schema") != std::string::npos ||
                          r.err.find("Failed to connect to database") != std::string::npos)) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "exit " << r.status << ", stderr: " << r.err;
}

// Every size from one page up to the first that holds a whole new database: the run stops at
// every possible statement in turn.
// A new build stopped part-way leaves some of the tables. The next run takes them for an
// older database: it applies the revisions and, as for any existing database, adds none of
// the other missing tables, which --create-missing-tables then does. Nothing is corrupted on
// the way.
TEST_F(SqliteFaults, FreshBuildOnAFullFileSystemIsFinishedByTheNextRuns) {
    int failures = 0;
    int left_for_create_missing = 0;
    for (std::uint64_t size = 4096;; size += 4096) {
        ASSERT_LT(size, 1U << 20) << "a new database never fitted";
        SCOPED_TRACE(fmt::format("tmpfs of {} bytes", size));
        Tmpfs var_kel(size);
        Sandbox sandbox;
        sandbox.write_config("db_type=sqlite\n");
        sandbox.bind(var_kel.path(), "/var/kel");
        const fs::path db = var_kel / "kelstats2.db";

        const RunResult first = sandbox.run({});
        if (first.status == 0) {
            break;
        }
        ++failures;
        EXPECT_TRUE(ran_out_of_space(first));
        EXPECT_THAT(first.err, HasSubstr("database or disk is full"));
        EXPECT_EQ(sqlite_value(db, "PRAGMA integrity_check;"), "ok");

        var_kel.resize(kRoomy);
        const RunResult again = sandbox.run({});
        EXPECT_EQ(again.status, 0) << again.err;
        if (sandbox.run({"--validate"}).status != 0) {
            ++left_for_create_missing;
        }
        const RunResult repaired = sandbox.run({"--create-missing-tables"});
        EXPECT_EQ(repaired.status, 0) << repaired.err;
        expect_at_head(sandbox, db);
    }
    EXPECT_GT(failures, 10);
    std::printf(
        "full file system on a new build: %d sizes failed, %d left tables for "
        "--create-missing-tables\n",
        failures, left_for_create_missing);
}

TEST_F(SqliteFaults, GovernorConversionOnAFullFileSystemIsFinishedByTheNextRun) {
    const struct {
        std::string_view name;
        std::uint64_t room;  // free bytes beyond the old file
        bool stops_in_governor_revision;
    } cases[] = {
        {"no room at all", 0, false},
        // The converted history needs about 2 MiB: the copy runs out half-way.
        {"room for half the copy", 1U << 20, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir build;
        make_old_database(build / "kelstats2.db");
        const std::uint64_t old_size = fs::file_size(build / "kelstats2.db");

        Tmpfs var_kel(old_size + c.room);
        fs::copy_file(build / "kelstats2.db", var_kel / "kelstats2.db");
        Sandbox sandbox;
        sandbox.expect_warnings({kU0HasNoUid});
        sandbox.write_config("db_type=sqlite\n");
        sandbox.bind(var_kel.path(), "/var/kel");
        const fs::path db = var_kel / "kelstats2.db";

        const RunResult first = sandbox.run({});
        EXPECT_TRUE(ran_out_of_space(first));
        EXPECT_THAT(first.err, HasSubstr("database or disk is full"));
        EXPECT_EQ(first.out.find(kGovernorRevisionStarts) != std::string::npos,
                  c.stops_in_governor_revision)
            << first.out;
        EXPECT_THAT(first.out, Not(HasSubstr(kGovernorRevisionEnds)));
        EXPECT_EQ(sqlite_value(db, "PRAGMA integrity_check;"), "ok");

        var_kel.resize(kRoomy);
        const RunResult again = sandbox.run({});
        EXPECT_EQ(again.status, 0) << again.err;
        expect_at_head(sandbox, db);
        expect_every_governor_row_once(db);
    }
}

// --- The tool killed ------------------------------------------------------------------------

// Killed at moments through the governor conversion (before the old table is moved aside,
// while it is copied, after): whatever it left, the next run finishes it.
TEST_F(SqliteFaults, GovernorConversionKilledAnywhereIsFinishedByTheNextRun) {
    int killed_mid_way = 0;
    for (const auto delay : {std::chrono::microseconds(0), std::chrono::microseconds(20000),
                             std::chrono::microseconds(80000), std::chrono::microseconds(250000)}) {
        SCOPED_TRACE(fmt::format("killed {} us into the revision", delay.count()));
        Sandbox sandbox;
        sandbox.write_config("db_type=sqlite\n");
        const fs::path db = sandbox.var_kel_dir() / "kelstats2.db";
        make_old_database(db);
        sandbox.expect_warnings({kU0HasNoUid});

        const RunResult killed = sandbox.run(
            {}, {.kill_after = delay, .kill_after_output = std::string(kGovernorRevisionStarts)});
        // The longest delay may outlast a quick conversion; then the run simply ended.
        EXPECT_TRUE(killed.status == 128 + SIGKILL || killed.status == 0)
            << killed.out << killed.err;
        // The clock starts at that record: a run that never prints it is never killed.
        EXPECT_THAT(killed.out, HasSubstr(kGovernorRevisionStarts));
        if (killed.status == 128 + SIGKILL &&
            killed.out.find(kGovernorRevisionEnds) == std::string::npos) {
            ++killed_mid_way;
        }
        EXPECT_EQ(sqlite_value(db, "PRAGMA integrity_check;"), "ok");

        const RunResult again = sandbox.run({});
        EXPECT_EQ(again.status, 0) << again.err;
        expect_at_head(sandbox, db);
        expect_every_governor_row_once(db);
    }
    // Otherwise only finished conversions were tried again.
    EXPECT_GT(killed_mid_way, 0) << "no run was killed inside the governor revision";
}

// --- A database locked by another program --------------------------------------------------

enum class LockFrom { Start, GovernorRevision };

TEST_F(SqliteFaults, DatabaseLockedLongerThanTheBusyTimeoutFailsAndTheNextRunFinishes) {
    using Clock = std::chrono::steady_clock;
    const struct {
        std::string_view name;
        bool old_database;
        LockFrom from;
    } cases[] = {
        // Before its report the tool waits out its busy timeout five times: on four of its
        // PRAGMAs, which it then skips, and on its first query.
        {"new database, locked before the run", false, LockFrom::Start},
        {"old database, locked during the governor conversion", true, LockFrom::GovernorRevision},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sandbox;
        sandbox.write_config("db_type=sqlite\n");
        const fs::path db = sandbox.var_kel_dir() / "kelstats2.db";
        if (c.old_database) {
            make_old_database(db);
            sandbox.expect_warnings({kU0HasNoUid});
        }

        std::optional<SqliteLockHolder> holder;
        RunOptions opts;
        if (c.from == LockFrom::Start) {
            holder.emplace(db);
            ASSERT_TRUE(holder->wait_until_held(std::chrono::seconds(10)));
        } else {
            // Asked for while the revision runs; the client gets it once the tool lets go.
            opts.on_output = [&](std::string_view out) {
                if (!holder && out.find(kGovernorRevisionStarts) != std::string_view::npos) {
                    holder.emplace(db);
                }
            };
        }
        const Clock::time_point start = Clock::now();
        const RunResult first = sandbox.run({}, opts);
        const auto elapsed = Clock::now() - start;

        EXPECT_EQ(first.status, 1);
        EXPECT_THAT(first.err, AnyOf(HasSubstr("Error: Failed to reconcile schema\n"),
                                     HasSubstr("Error: Failed to connect to database\n")));
        EXPECT_THAT(first.err, HasSubstr("database is locked"));
        if (c.from == LockFrom::Start) {
            // The tool waited out its busy timeout rather than giving up at once.
            EXPECT_GE(elapsed, std::chrono::milliseconds(4500));
            EXPECT_THAT(first.out, Not(HasSubstr("applying alembic migration")));
        } else {
            ASSERT_TRUE(holder) << first.out;
            EXPECT_TRUE(holder->wait_until_held(std::chrono::seconds(30)));
            EXPECT_THAT(first.out, Not(HasSubstr(kGovernorRevisionEnds)));
        }
        holder.reset();
        if (c.from == LockFrom::GovernorRevision) {
            // The revision was under way: it is not recorded.
            EXPECT_EQ(sqlite_value(db, "SELECT version_num FROM alembic_version;"), "48efb1674139");
        }
        EXPECT_EQ(sqlite_value(db, "PRAGMA integrity_check;"), "ok");

        const RunResult again = sandbox.run({});
        EXPECT_EQ(again.status, 0) << again.err;
        expect_at_head(sandbox, db);
        if (c.old_database) {
            expect_every_governor_row_once(db);
        }
    }
}

}  // namespace
}  // namespace kelstats::test
