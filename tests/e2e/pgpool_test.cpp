// The tool through pgpool-II in front of a primary and a standby that applies each commit three
// seconds late, with load balancing on and every read pgpool may balance sent to that standby:
// whatever the setting of disable_load_balance_on_write, every run must end 0 and leave the
// database whole, because every read that decides a write reaches the primary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>
#include <chrono>
#include <string>
#include <vector>

#include "e2e/concurrency_support.hpp"
#include "e2e/old_database.hpp"
#include "e2e/sandbox.hpp"
#include "support/db_servers.hpp"
#include "support/ha_servers.hpp"
#include "support/schema_queries.hpp"

namespace kelstats::test {
namespace {

using core::DbKind;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kConverted = "history_gov migration (15fed017ca0b) complete";
constexpr OldDatabase kOld = kRaceOldDatabase;

std::string config_text(const core::Config& config) {
    return fmt::format("db_type=postgresql\nconnect_string={}\n", config.connect_string);
}

bool says(const RunResult& r, std::string_view text) {
    return r.out.find(text) != std::string::npos;
}

class Pgpool : public ::testing::Test {
  protected:
    void SetUp() override {
        KELSTATS_REQUIRE_AVAILABLE(unless_root("needs root for private mount namespaces"));
        KELSTATS_REQUIRE_PGPOOL();
    }

    // The database as the primary holds it.
    static void expect_whole(const PgpoolDatabase& db, bool old) {
        expect_whole_database(DbKind::Postgresql, old ? std::optional(kOld) : std::nullopt,
                              [&](std::string_view sql) { return db.admin_query(sql); });
    }

    // Runs at once through the pooler of `mode`, each in a sandbox of its own.
    // On an old database, each run may be the one that converts it.
    static std::vector<RunResult> herd(const PgpoolDatabase& db, PgpoolMode mode, int runs) {
        std::vector<Sandbox> fleet(static_cast<std::size_t>(runs));
        for (Sandbox& s : fleet) {
            s.expect_warnings({kUser0HasNoUid});
            s.write_config(config_text(db.config(mode)));
        }
        return run_at_once(fleet);
    }
};

class PgpoolModes : public Pgpool, public ::testing::WithParamInterface<PgpoolMode> {};

// Built through pgpool, the database is complete and recorded once, and a check made at once,
// long before the standby has it, finds it so.
TEST_P(PgpoolModes, ANewDatabaseIsBuiltWholeAndValidatesAtOnce) {
    PgpoolDatabase db;
    Sandbox site;
    site.write_config(config_text(db.config(GetParam())));
    const RunResult built = site.run({});
    ASSERT_EQ(built.status, 0) << built.out << built.err;
    const RunResult valid = site.run({"--validate"});
    EXPECT_EQ(valid.status, 0) << valid.out << valid.err;
    EXPECT_THAT(valid.out, HasSubstr("INFO   Alembic version: 54d3ae3043dd"));
    EXPECT_THAT(valid.out, HasSubstr("INFO Database structure is valid."));
    expect_whole(db, false);
}

// An old database that the standby has too is upgraded through pgpool: its governor history
// converted whole, by the run's reads of the primary's tables.
TEST_P(PgpoolModes, AnOldDatabaseIsUpgradedWhole) {
    PgpoolDatabase db;
    db.admin_query(old_database_sql(DbKind::Postgresql, kOld));
    db.wait_for_replay();
    Sandbox site;
    site.expect_warnings({kUser0HasNoUid});
    site.write_config(config_text(db.config(GetParam())));
    const RunResult upgraded = site.run({}, {.timeout = std::chrono::seconds(300)});
    ASSERT_EQ(upgraded.status, 0) << upgraded.out << upgraded.err;
    EXPECT_THAT(upgraded.out, HasSubstr(fmt::format("INFO {} copied={} skipped={}", kConverted,
                                                    kOld.copyable(), kOld.rows - kOld.copyable())));
    expect_whole(db, true);
}

INSTANTIATE_TEST_SUITE_P(Settings, PgpoolModes, ::testing::ValuesIn(kPgpoolModes),
                         [](const auto& info) {
                             return std::string(pgpool_mode_name(info.param));
                         });

// Thirty runs at once on an old database, as a fleet's package update starts them: one converts,
// the others wait for it or find the work done.
TEST_F(Pgpool, AHerdOnAnOldDatabaseEndsWhole) {
    PgpoolDatabase db;
    db.admin_query(old_database_sql(DbKind::Postgresql, kOld));
    db.wait_for_replay();
    const auto started = Clock::now();
    const std::vector<RunResult> runs = herd(db, PgpoolMode::Transaction, 30);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    Sandbox validator;
    validator.write_config(config_text(db.config(PgpoolMode::Transaction)));
    RaceTally tally;
    check_race_round(
        DbKind::Postgresql, 0, true, runs, took, validator,
        [&](std::string_view sql) { return db.admin_query(sql); }, tally);
    tally.print("pgpool", true);
}

// Another server's run has just upgraded the database, which the standby does not show yet: the
// runs that follow at once see the upgrade and leave the converted table as it is.
TEST_F(Pgpool, RunsRightAfterAnotherServersUpgradeLeaveTheDatabaseAsItIs) {
    PgpoolDatabase db;
    db.admin_query(old_database_sql(DbKind::Postgresql, kOld));
    db.wait_for_replay();
    Sandbox first;
    first.expect_warnings({kUser0HasNoUid});
    first.write_config(config_text(db.config(PgpoolMode::Transaction)));
    const RunResult upgraded = first.run({}, {.timeout = std::chrono::seconds(300)});
    ASSERT_EQ(upgraded.status, 0) << upgraded.out << upgraded.err;
    ASSERT_TRUE(says(upgraded, kConverted)) << upgraded.out;

    const std::vector<RunResult> runs = herd(db, PgpoolMode::Transaction, 3);
    for (const RunResult& r : runs) {
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_FALSE(says(r, "applying alembic migration")) << r.out;
        EXPECT_TRUE(says(r, "Database setup complete.")) << r.out;
    }
    expect_whole(db, true);
}

// Another client has just built the old schema through pgpool, and the standby has none of it
// yet: the runs find an old database, not a new one, and one of them upgrades it.
TEST_F(Pgpool, RunsRightAfterAnotherClientBuiltTheOldSchemaUpgradeIt) {
    PgpoolDatabase db;
    db.pooled_query(PgpoolMode::Transaction, old_database_sql(DbKind::Postgresql, kOld));
    const std::vector<RunResult> runs = herd(db, PgpoolMode::Transaction, 3);
    int converted = 0;
    for (const RunResult& r : runs) {
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_THAT(r.out, Not(HasSubstr("Creating missing tables"))) << "took the new path";
        converted += says(r, kConverted) ? 1 : 0;
    }
    EXPECT_EQ(converted, 1);
    expect_whole(db, true);
}

}  // namespace
}  // namespace kelstats::test
