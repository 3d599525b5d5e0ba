// The servers with replicas behave as the tests and benchmarks of a paced copy rely on: a
// replica follows what its primary writes, refuses writes of its own and lets the test role
// see the replication only when asked to; a Slowdown of the replica makes it fall behind, which
// the lag sampler sees grow, and once it ends the replica catches up and the lag is zero again.
// A standby that replays late by design shows the sampler measuring a lag it knows.
#include "support/replica_servers.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>

#include "support/slowdown.hpp"

namespace kelstats::test {
namespace {

using core::DbKind;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
using Clock = LagSampler::Clock;
using Seconds = LagSampler::Seconds;

// A replica apart from the primary in one way only: it runs for 20 ms of every second. One
// that kept up would fall behind by at most one stop.
constexpr auto kRun = 20ms;
constexpr auto kStopped = 980ms;
// Meanwhile the primary writes 20,000 rows at a time, one write after another, for five
// seconds. A PostgreSQL standby replays WAL several times faster than its primary writes it,
// but not fifty times; a MariaDB replica applies about as fast as its primary writes. The lag
// that shows the replica fell behind over several stops rather than waiting out one.
constexpr auto kWriting = 5s;
constexpr int kRowsPerWrite = 20000;
constexpr Seconds kFallenBehind{2.0};
// Time enough for a replica at full speed to apply what it missed, on a busy machine.
constexpr auto kCatchUp = 120s;

// Calls `write` until kWriting has passed.
void keep_writing(const std::function<void()>& write) {
    for (const auto end = Clock::now() + kWriting; Clock::now() < end;) {
        write();
    }
}

std::string seconds_text(std::optional<Seconds> s) {
    return s ? fmt::format("{:.2f} s", s->count()) : std::string("none");
}

class ReplicaServersTest : public ::testing::Test {
  protected:
    void SetUp() override {
        KELSTATS_REQUIRE_AVAILABLE(unless_root("needs root to start the servers"));
    }
};

struct MariadbCase {
    BinlogFormat format;
    bool grant_monitor;
};

class ReplicaMariadb : public ::testing::TestWithParam<MariadbCase> {
  protected:
    void SetUp() override {
        KELSTATS_REQUIRE_AVAILABLE(unless_root("needs root to start the servers"));
    }
};

TEST_P(ReplicaMariadb, FollowsThePrimaryFallsBehindWhenSlowedAndCatchesUp) {
    const auto [format, grant_monitor] = GetParam();
    const PrimaryServers primary(format);
    const auto on_primary = [&](std::string_view sql) {
        return primary.query(DbKind::Mysql, "kt_replica", sql);
    };
    primary.query(DbKind::Mysql, "", "CREATE DATABASE kt_replica;");
    on_primary("CREATE TABLE seen (id INTEGER PRIMARY KEY, label VARCHAR(32));");
    on_primary("INSERT INTO seen VALUES (1, 'before the replica');");
    const MariadbReplica replica(primary, {.grant_monitor = grant_monitor});
    const auto on_replica = [&](std::string_view sql) { return replica.query("kt_replica", sql); };

    EXPECT_EQ(primary.query(DbKind::Mysql, "", "SELECT @@log_bin, @@binlog_format;"),
              fmt::format("1\t{}\n", binlog_format_name(format)));
    EXPECT_EQ(replica.query("", "SELECT @@read_only, @@report_host, @@report_port;"),
              fmt::format("1\t127.0.0.1\t{}\n", replica.port()));
    // What the primary held before the replica started came with its copy.
    EXPECT_EQ(on_replica("SELECT id, label FROM seen;"), "1\tbefore the replica\n");
    try {
        on_replica("INSERT INTO seen VALUES (2, 'on the replica');");
        ADD_FAILURE() << "the replica took a write of the test role";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), HasSubstr("ERROR 1290"));  // ER_OPTION_PREVENTS_STATEMENT
    }
    if (grant_monitor) {
        EXPECT_EQ(primary.query(DbKind::Mysql, "", "SHOW SLAVE HOSTS;"),
                  fmt::format("{0}\t127.0.0.1\t{0}\t1\n", replica.port()));
    } else {
        try {
            primary.query(DbKind::Mysql, "", "SHOW SLAVE HOSTS;");
            ADD_FAILURE() << "the test role sees the replicas without being granted it";
        } catch (const std::runtime_error& e) {
            EXPECT_THAT(e.what(), HasSubstr("REPLICATION MASTER ADMIN"));
        }
    }

    LagSampler lag(mariadb_primary_position(primary.servers()),
                   mariadb_replica_position(replica.servers()));
    on_primary("INSERT INTO seen VALUES (2, 'with the replica');");
    ASSERT_TRUE(lag.caught_up_after(Clock::now(), kCatchUp)) << lag.failures();
    EXPECT_EQ(on_replica("SELECT id, label FROM seen ORDER BY id;"),
              "1\tbefore the replica\n2\twith the replica\n");

    on_primary("CREATE TABLE bulk (id INTEGER PRIMARY KEY, payload VARCHAR(64));");
    int next = 0;
    const auto bulk_insert = [&] {
        on_primary(fmt::format("INSERT INTO bulk SELECT seq, REPEAT('x', 60) FROM seq_{}_to_{};",
                               next + 1, next + kRowsPerWrite));
        next += kRowsPerWrite;
    };
    const auto writing = Clock::now();
    Clock::time_point written;
    {
        const Slowdown slowdown(replica.pid(), kRun, kStopped);
        keep_writing(bulk_insert);
        written = Clock::now();
        EXPECT_GE(slowdown.periods(), 3U);
    }
    const Seconds worst = lag.worst(writing, written);
    EXPECT_GE(worst, kFallenBehind) << next << " rows written in bulk";
    const std::optional<Seconds> caught_up = lag.caught_up_after(Clock::now(), kCatchUp);
    ASSERT_TRUE(caught_up) << lag.failures();
    EXPECT_EQ(lag.lag_now(), Seconds(0));
    EXPECT_EQ(on_replica("SELECT COUNT(*) FROM bulk;"), fmt::format("{}\n", next));
    // Stops of under a second cost the replica none of its connections, nor the sampler its.
    EXPECT_EQ(lag.failures(), "");
    fmt::print("{} rows in bulk; the worst lag while slowed {:.2f} s, caught up {} later\n", next,
               worst.count(), seconds_text(caught_up));
}

INSTANTIATE_TEST_SUITE_P(Formats, ReplicaMariadb,
                         ::testing::Values(MariadbCase{BinlogFormat::Row, false},
                                           MariadbCase{BinlogFormat::Mixed, true}),
                         [](const ::testing::TestParamInfo<MariadbCase>& info) {
                             return fmt::format("{}{}", binlog_format_name(info.param.format),
                                                info.param.grant_monitor ? "_monitor" : "");
                         });

using ReplicaPostgres = ReplicaServersTest;

TEST_F(ReplicaPostgres, StandbysFollowTheOneSlowedFallsBehindTheDelayedOneReplaysLate) {
    constexpr auto kDelay = 2s;
    const PrimaryServers primary;
    const auto on_primary = [&](std::string_view sql) {
        return primary.query(DbKind::Postgresql, "kt_replica", sql);
    };
    primary.query(DbKind::Postgresql, "", "CREATE DATABASE kt_replica;");
    on_primary("CREATE TABLE seen (id INTEGER PRIMARY KEY);");
    on_primary("CREATE TABLE bulk (id INTEGER PRIMARY KEY, payload TEXT);");
    constexpr std::string_view kMonitor =
        "SELECT pg_has_role(current_user, 'pg_monitor', 'member'), "
        "bool_and(replay_lsn IS NOT NULL) FROM pg_stat_replication;";

    const PgStandby standby(primary);
    // The test role sees that there is a standby, but not where it has got.
    EXPECT_EQ(primary.query(DbKind::Postgresql, "", kMonitor), "f\tf\n");
    const PgStandby delayed(primary, {.apply_delay = kDelay, .grant_monitor = true});
    EXPECT_EQ(primary.query(DbKind::Postgresql, "", kMonitor), "t\tt\n");
    // Neither is waited for: the primary has no synchronous standby.
    EXPECT_EQ(primary.query(DbKind::Postgresql, "",
                            "SELECT current_setting('synchronous_standby_names'), "
                            "string_agg(DISTINCT sync_state, ',') FROM pg_stat_replication;"),
              "\tasync\n");

    {
        LagSampler replayed(
            postgres_primary_position(primary.servers()),
            postgres_standby_position(delayed.servers(), StandbyProgress::Replayed));
        LagSampler received(
            postgres_primary_position(primary.servers()),
            postgres_standby_position(delayed.servers(), StandbyProgress::Received));
        const auto writing = Clock::now();
        on_primary("INSERT INTO seen VALUES (1);");
        // Counted from the commit's return, which the primary's next sample includes.
        const auto written = Clock::now();
        const std::optional<Seconds> replay = replayed.caught_up_after(written, kCatchUp);
        const std::optional<Seconds> receive = received.caught_up_after(written, kCatchUp);
        ASSERT_TRUE(replay && receive) << replayed.failures() << received.failures();
        EXPECT_EQ(delayed.query("kt_replica", "SELECT id FROM seen;"), "1\n");
        // Replayed once its delay was out (counted by the standby from the commit, a moment
        // before the client had its answer), to within a few samples; received at once.
        EXPECT_GE(*replay, kDelay - 300ms);
        EXPECT_LT(*replay, kDelay + 1500ms);
        EXPECT_LT(*receive, 1s);
        const Seconds worst = replayed.worst(writing, Clock::now());
        EXPECT_GE(worst, kDelay - 300ms);
        EXPECT_LT(worst, kDelay + 1500ms);
        fmt::print("the delayed standby replayed {} and received {} after the write\n",
                   seconds_text(replay), seconds_text(receive));
    }

    LagSampler replayed(postgres_primary_position(primary.servers()),
                        postgres_standby_position(standby.servers(), StandbyProgress::Replayed));
    LagSampler received(postgres_primary_position(primary.servers()),
                        postgres_standby_position(standby.servers(), StandbyProgress::Received));
    on_primary("INSERT INTO seen VALUES (2);");
    ASSERT_TRUE(replayed.caught_up_after(Clock::now(), kCatchUp)) << replayed.failures();
    EXPECT_EQ(standby.query("kt_replica", "SELECT id FROM seen ORDER BY id;"), "1\n2\n");

    int next = 0;
    const auto bulk_insert = [&] {
        on_primary(fmt::format(
            "INSERT INTO bulk SELECT i, repeat('x', 60) FROM generate_series({}, {}) AS i;",
            next + 1, next + kRowsPerWrite));
        next += kRowsPerWrite;
    };
    const pid_t startup = standby.startup_pid();
    ASSERT_NE(startup, 0) << "the standby has no startup process";
    const auto writing = Clock::now();
    Clock::time_point written;
    {
        // Only the replay is slowed: the WAL receiver goes on taking what the primary sends.
        const Slowdown slowdown(startup, kRun, kStopped);
        keep_writing(bulk_insert);
        written = Clock::now();
    }
    const Seconds worst_replayed = replayed.worst(writing, written);
    const Seconds worst_received = received.worst(writing, written);
    EXPECT_GE(worst_replayed, kFallenBehind) << next << " rows written in bulk";
    EXPECT_LT(worst_received, 1.5s);
    const std::optional<Seconds> caught_up = replayed.caught_up_after(Clock::now(), kCatchUp);
    ASSERT_TRUE(caught_up) << replayed.failures();
    EXPECT_EQ(replayed.lag_now(), Seconds(0));
    EXPECT_EQ(standby.query("kt_replica", "SELECT count(*) FROM bulk;"), fmt::format("{}\n", next));
    EXPECT_EQ(replayed.failures(), "");
    EXPECT_EQ(received.failures(), "");
    fmt::print(
        "{} rows in bulk; the worst lag while the replay was slowed {:.2f} s (received {:.2f} s), "
        "caught up {} later\n",
        next, worst_replayed.count(), worst_received.count(), seconds_text(caught_up));
}

}  // namespace
}  // namespace kelstats::test
