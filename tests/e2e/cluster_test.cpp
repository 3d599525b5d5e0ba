// The tool against what fleets run in front of one database: a three-node MariaDB Galera
// cluster, pgbouncer in both pooling modes, and a PostgreSQL standby.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "core/text.hpp"
#include "db/engine/engine.hpp"
#include "db/lock/postgres_advisory_lock.hpp"
#include "db/lock/schema_lock.hpp"
#include "e2e/concurrency_support.hpp"
#include "support/cluster_servers.hpp"
#include "support/schema_queries.hpp"

namespace kelstats::test {
namespace {

using core::DbKind;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kAllTables =
    "alembic_version\nkel_stats2_bursting_events\nkel_stats2_history\n"
    "kel_stats2_history_gov\nkel_stats2_history_x60\nkel_stats2_incident\n"
    "kel_stats2_servers\nkel_stats2_user\n";
constexpr std::string_view kHeadRow = "54d3ae3043dd\n";
constexpr OldDatabase kOld{20000, 5, true};

std::string config_text(const core::Config& config) {
    return fmt::format("db_type={}\nconnect_string={}\n", db_type_text(config.db_type),
                       config.connect_string);
}

// The line the tool printed that is no log record: the identifier the automatic flow chose.
std::string printed_identifier(const std::string& out) {
    for (const std::string& entry : log_entries(out)) {
        if (entry.starts_with("?? ")) {
            return entry.substr(3);
        }
    }
    return "";
}

std::string without_lease_table(std::string tables) {
    constexpr std::string_view kLease = "kel_create_db_lock\n";
    if (const std::size_t at = tables.find(kLease); at != std::string::npos) {
        tables.erase(at, kLease.size());
    }
    return tables;
}

class ClusterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        KELSTATS_REQUIRE_AVAILABLE(unless_root("needs root for private mount namespaces"));
        KELSTATS_REQUIRE_CLUSTERS();
    }
};

class Galera : public ClusterTest {
  protected:
    // What every node says of the database, for comparing them.
    std::string state_on(const GaleraDatabase& db, int node, bool old) {
        std::string state = without_lease_table(db.admin_query(node, tables_sql(DbKind::Mysql)));
        state += db.admin_query(node, "SELECT version_num FROM alembic_version;");
        if (old) {
            state += db.admin_query(
                node, "SELECT COUNT(*), COUNT(DISTINCT ts) FROM kel_stats2_history_gov;");
        }
        return state;
    }

    void expect_same_on_every_node(const GaleraDatabase& db, bool old) {
        const std::string expected =
            std::string(kAllTables) + std::string(kHeadRow) +
            (old ? fmt::format("{}\t{}\n", kOld.copyable(), kOld.copyable()) : "");
        for (int node = 1; node <= db.nodes(); ++node) {
            EXPECT_EQ(state_on(db, node, old), expected) << "node " << node;
        }
    }
};

// Built through node 1 (whose server, like every node, insists on primary keys), upgraded
// through node 2, its identifier changed through node 3: every node ends the same.
TEST_F(Galera, BuildUpgradeAndIdentifierFlowThroughDifferentNodes) {
    {
        GaleraDatabase db;
        Sandbox site;
        site.write_config(config_text(db.config_for_node(1)));
        const RunResult built = site.run({});
        ASSERT_EQ(built.status, 0) << built.out << built.err;
        expect_same_on_every_node(db, false);
    }

    GaleraDatabase db;
    db.admin_query(1, old_database_sql(DbKind::Mysql, kOld));
    db.admin_query(1,
                   "INSERT INTO kel_stats2_user (uid, server_id, user_name) "
                   "VALUES (42, 'localhost', 'local');");
    // What node 2 sends the others: the write-sets of the upgrade, the governor rows' page
    // (all 20,000 rows fit in one) the largest of them.
    const auto replicated = [&] {
        const std::string row =
            db.admin_query(2, "SHOW GLOBAL STATUS LIKE 'wsrep_replicated_bytes';");
        return std::stoll(row.substr(row.find('\t') + 1));
    };
    const long long before = replicated();
    Sandbox second;
    second.expect_warnings({kUser0HasNoUid});
    second.write_config(config_text(db.config_for_node(2)));
    // A plan through a node reads the lease the cluster's runs share, and changes nothing that
    // the others would have to apply.
    const RunResult planned = second.run({"--plan"});
    EXPECT_EQ(planned.status, 3) << planned.out << planned.err;
    EXPECT_THAT(planned.out, HasSubstr("convert the governor history"));
    EXPECT_EQ(replicated(), before);
    const RunResult upgraded = second.run({}, {.timeout = std::chrono::seconds(300)});
    ASSERT_EQ(upgraded.status, 0) << upgraded.out << upgraded.err;
    fmt::print("the upgrade through node 2 replicated {} bytes, {} per governor row\n",
               replicated() - before, (replicated() - before) / kOld.copyable());
    EXPECT_THAT(upgraded.out, HasSubstr("history_gov migration (15fed017ca0b) complete"));
    expect_same_on_every_node(db, true);

    Sandbox third;
    third.write_config(config_text(db.config_for_node(3)));
    const RunResult moved = third.run({"--update-serverid-auto"});
    ASSERT_EQ(moved.status, 0) << moved.out << moved.err;
    const std::string id = printed_identifier(moved.out);
    ASSERT_EQ(id.size(), 10u) << moved.out;
    for (int node = 1; node <= db.nodes(); ++node) {
        EXPECT_EQ(db.admin_query(node, "SELECT server_id FROM kel_stats2_user WHERE uid = 42;"),
                  id + "\n")
            << "node " << node;
    }
}

// Twelve runs let go at once, spread over the three nodes.
TEST_F(Galera, TwelveRunsAtOnceAcrossTheNodes) {
    for (const bool old : {false, true}) {
        RaceTally tally;
        for (int round = 0; round < kRaceRounds; ++round) {
            GaleraDatabase db;
            if (old) {
                db.admin_query(1, old_database_sql(DbKind::Mysql, {kRaceOldDatabase.rows,
                                                                   kRaceOldDatabase.users, true}));
            }
            std::vector<Sandbox> fleet(kRaceRuns);
            for (std::size_t i = 0; i < fleet.size(); ++i) {
                if (old) {
                    fleet[i].expect_warnings({kUser0HasNoUid});
                }
                fleet[i].write_config(
                    config_text(db.config_for_node(static_cast<int>(i) % db.nodes() + 1)));
            }
            const auto started = Clock::now();
            const std::vector<RunResult> runs = run_at_once(fleet);
            const auto took =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
            const int reader = round % db.nodes() + 1;
            check_race_round(
                DbKind::Mysql, round, old, runs, took, fleet[static_cast<std::size_t>(reader)],
                [&](std::string_view sql) { return db.admin_query(reader, sql); }, tally);
            for (int node = 1; node <= db.nodes(); ++node) {
                EXPECT_EQ(db.admin_query(node, "SELECT COUNT(*) FROM alembic_version;"), "1\n")
                    << "node " << node;
                if (old) {
                    EXPECT_EQ(db.admin_query(node, "SELECT COUNT(*) FROM kel_stats2_history_gov;"),
                              fmt::format("{}\n", kRaceOldDatabase.copyable()))
                        << "node " << node;
                }
            }
        }
        tally.print("Galera", old);
    }
}

// Other clients keep the pooler busy while the tool runs, so that in transaction mode the
// tool's transactions land on whichever server connection is free.
class BusyPooler {
  public:
    BusyPooler(const core::Config& config, int clients) {
        for (int i = 0; i < clients; ++i) {
            workers_.emplace_back([this, config] {
                auto engine = db::Engine::connect(config);
                if (!engine) {
                    fail(engine.error().display());
                    return;
                }
                while (!stop_) {
                    if (auto r = (*engine)->execute("SELECT pg_sleep(0.002)"); !r) {
                        fail(r.error().display());
                        return;
                    }
                    ++transactions_;
                }
            });
        }
    }
    ~BusyPooler() { stop(); }

    void stop() {
        stop_ = true;
        for (std::thread& w : workers_) {
            if (w.joinable()) {
                w.join();
            }
        }
    }
    int transactions() const { return transactions_; }
    std::string failure() {
        std::lock_guard lock(mutex_);
        return failure_;
    }

  private:
    void fail(std::string text) {
        std::lock_guard lock(mutex_);
        failure_ = std::move(text);
    }

    std::atomic<bool> stop_ = false;
    std::atomic<int> transactions_ = 0;
    std::mutex mutex_;
    std::string failure_;
    std::vector<std::thread> workers_;
};

class Pooled : public ClusterTest, public ::testing::WithParamInterface<PoolMode> {
  protected:
    // In session mode each client holds a server connection of its own, and the tool needs
    // three of the pool's four; in transaction mode two clients share the free ones with it.
    int busy_clients() const { return GetParam() == PoolMode::Session ? 1 : 2; }
};

TEST_P(Pooled, NewDatabaseUpgradeAndIdentifierFlowKeepEveryRow) {
    {
        PooledDatabase db(GetParam());
        BusyPooler busy(db.config(), busy_clients());
        Sandbox site;
        site.write_config(config_text(db.config()));
        const RunResult built = site.run({});
        busy.stop();
        ASSERT_EQ(built.status, 0) << built.out << built.err;
        EXPECT_EQ(busy.failure(), "");
        EXPECT_EQ(db.admin_query(tables_sql(DbKind::Postgresql)), kAllTables);
        EXPECT_EQ(db.admin_query("SELECT version_num FROM alembic_version;"), kHeadRow);
    }

    PooledDatabase db(GetParam());
    db.admin_query(old_database_sql(DbKind::Postgresql, kOld));
    db.admin_query(
        "INSERT INTO kel_stats2_user (uid, server_id, user_name) VALUES (42, 'localhost', 'x');");
    BusyPooler busy(db.config(), busy_clients());
    Sandbox site;
    site.expect_warnings({kUser0HasNoUid});
    site.write_config(config_text(db.config()));
    // Through the pooler, in either mode, the plan of the old database sees its work.
    const RunResult planned = site.run({"--plan"});
    EXPECT_EQ(planned.status, 3) << planned.out << planned.err;
    EXPECT_THAT(planned.out, HasSubstr("convert the governor history"));
    const RunResult upgraded = site.run({}, {.timeout = std::chrono::seconds(300)});
    ASSERT_EQ(upgraded.status, 0) << upgraded.out << upgraded.err;
    EXPECT_EQ(db.admin_query("SELECT COUNT(*), COUNT(DISTINCT ts) FROM kel_stats2_history_gov;"),
              fmt::format("{}\t{}\n", kOld.copyable(), kOld.copyable()));
    EXPECT_EQ(db.admin_query(tables_sql(DbKind::Postgresql)), kAllTables);
    EXPECT_EQ(db.admin_query("SELECT version_num FROM alembic_version;"), kHeadRow);

    const RunResult moved = site.run({"--update-serverid-auto"});
    busy.stop();
    ASSERT_EQ(moved.status, 0) << moved.out << moved.err;
    EXPECT_EQ(db.admin_query("SELECT server_id FROM kel_stats2_user WHERE uid = 42;"),
              printed_identifier(moved.out) + "\n");
    EXPECT_EQ(busy.failure(), "");
    EXPECT_GT(busy.transactions(), 0);
}

// A run holds the schema lock on its own connection, as a session lock, where the session is
// the server's own; behind a pooler, which may run its next transaction on another server
// connection, in a transaction that a second connection keeps open.
TEST_P(Pooled, TheLockIsTheRunsOwnSessionsUnlessAPoolerStandsBetween) {
    PooledDatabase db(GetParam());
    const std::string holders =
        "SELECT a.state FROM pg_locks l JOIN pg_stat_activity a USING (pid) WHERE l.locktype = "
        "'advisory' AND l.granted AND a.datname = current_database();";
    struct Case {
        const core::Config& config;
        bool own;
        std::string_view held_by;
    } cases[] = {
        {db.direct().config(), true, "idle\n"},
        {db.config(), false, "idle in transaction\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.own ? "direct" : "through the pooler");
        auto engine = db::Engine::connect(c.config, {});
        ASSERT_TRUE(engine) << engine.error().display();
        auto own = db::lock::session_is_servers(**engine);
        ASSERT_TRUE(own) << own.error().display();
        EXPECT_EQ(*own, c.own);
        auto locked = db::take_schema_lock(*engine, c.config);
        ASSERT_TRUE(locked && locked->lock) << (locked ? "no lock" : locked.error().display());
        EXPECT_EQ(db.admin_query(holders), c.held_by);
        ASSERT_TRUE(locked->lock->release());
        EXPECT_EQ(db.admin_query(holders), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, Pooled, ::testing::Values(PoolMode::Session, PoolMode::Transaction),
                         [](const auto& info) { return std::string(pool_mode_name(info.param)); });

// A run with work to do on a standby fails at once with the server's read-only reason; one with
// nothing to do, and --validate, only read.
TEST_F(ClusterTest, AStandbyRefusesAWritingRunAtOnceAndValidates) {
    // A standby that has only just started, where a primary is expected, is taken for a
    // primary being switched over and waited for; this one is named on purpose, and older.
    const int up = std::stoi(standby_query(
        "postgres", "SELECT EXTRACT(EPOCH FROM now() - pg_postmaster_start_time())::int;"));
    const auto window = db::PostgresConnection::RESTARTED_STANDBY_WINDOW;
    if (std::chrono::seconds(up) < window) {
        std::this_thread::sleep_for(window - std::chrono::seconds(up) + std::chrono::seconds(1));
    }
    TestDatabase primary(DbKind::Postgresql);
    Sandbox builder;
    builder.write_config(config_text(primary.config()));
    ASSERT_EQ(builder.run({}).status, 0);
    wait_for_standby_replay();

    // With nothing to do, a run only looks, which a standby allows.
    Sandbox site;
    site.write_config(config_text(standby_config(primary)));
    const RunResult current = site.run({});
    EXPECT_EQ(current.status, 0) << current.out << current.err;
    // The plan reads only, which a standby allows too.
    const RunResult nothing_planned = site.run({"--plan"});
    EXPECT_EQ(nothing_planned.status, 0) << nothing_planned.out << nothing_planned.err;

    primary.admin_query("DROP INDEX ix_kel_stats2_history_server_created;");
    wait_for_standby_replay();
    const auto started = Clock::now();
    const RunResult refused = site.run({});
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.err, HasSubstr("read-only transaction")) << refused.err;
    const RunResult planned = site.run({"--plan"});
    EXPECT_EQ(planned.status, 3) << planned.out << planned.err;
    EXPECT_THAT(planned.out, HasSubstr("ix_kel_stats2_history_server_created"));

    const RunResult valid = site.run({"--validate"});
    EXPECT_EQ(valid.status, 0) << valid.out << valid.err;
    EXPECT_THAT(valid.out, HasSubstr("Alembic version: 54d3ae3043dd"));
}

}  // namespace
}  // namespace kelstats::test
