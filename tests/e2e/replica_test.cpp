// The governor history conversion on a server with replicas: it keeps a slow replica within
// its bound, never waits for a standby's deliberate replay delay, and runs on when a replica
// cannot be reached. Each test starts a primary and its replica of its own, as the slowing and
// the accounts would disturb the shared servers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "e2e/old_database.hpp"
#include "e2e/sandbox.hpp"
#include "support/db_servers.hpp"
#include "support/replica_servers.hpp"
#include "support/slowdown.hpp"

namespace kelstats::test {
namespace {

using core::DbKind;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr std::string_view kWaits =
    "INFO The governor history copy waits for a replica to catch up";
constexpr std::string_view kGaveUp = "WARN A replica has not caught up";
constexpr std::string_view kProgress = "INFO history_gov migration (15fed017ca0b) progress";
// As far behind as a replica may fall because of the copy.
constexpr Seconds kBound{5.0};

// The time waited for replicas that the run's last progress record gives; none without one.
Seconds waited_for_replicas(std::string_view out) {
    constexpr std::string_view kField = "replica_wait_seconds=";
    const std::size_t at = out.rfind(kField);
    if (at == std::string_view::npos) {
        return Seconds(0);
    }
    return Seconds(std::stod(std::string(out.substr(at + kField.size(), 12))));
}

class Replicas : public ::testing::Test {
  protected:
    void SetUp() override {
        KELSTATS_REQUIRE_AVAILABLE(
            unless_root("needs root for private mount namespaces and servers of its own"));
    }

    // Builds an old database `db` of `rows` governor rows on the primary.
    static void build_old(const PrimaryServers& primary, DbKind kind, const std::string& db,
                          std::int64_t rows) {
        primary.query(kind, "", fmt::format("CREATE DATABASE {};", db));
        primary.query(kind, db, old_database_sql(kind, {rows, 5}));
    }

    static RunResult run(const std::string& connect_string, DbKind kind,
                         std::vector<std::string> env = {"KELSTATS_LOG=info"}) {
        Sandbox site;
        site.expect_warnings({kUser0HasNoUid});  // every database here is an old one
        site.write_config(
            fmt::format("db_type={}\nconnect_string={}\n", db_type_text(kind), connect_string));
        return site.run({}, {.env = std::move(env), .timeout = std::chrono::seconds(240)});
    }

    // Waits until the replica has all the primary has written.
    static void wait_caught_up(LagSampler& lag) {
        const auto caught_up = lag.caught_up_after(Clock::now(), std::chrono::seconds(120));
        ASSERT_TRUE(caught_up) << "the replica did not catch up: " << lag.failures();
    }
};

// A replica that applies at a twentieth of its speed. Where the tool cannot see it (an account
// without the rights to list replicas), the copy leaves it ever further behind; where it can,
// the copy waits for it and it stays within the bound, and the run says so.
TEST_F(Replicas, ASlowedMariadbReplicaIsKeptWithinTheBound) {
    PrimaryServers primary(BinlogFormat::Row);
    MariadbReplica replica(primary, {.grant_monitor = true});
    constexpr std::int64_t kRows = 1000000;
    build_old(primary, DbKind::Mysql, "kt_seen", kRows);
    build_old(primary, DbKind::Mysql, "kt_unseen", kRows);
    const TestServers& s = primary.servers();
    // An account of the server's root, which the test role cannot make.
    const ProgramResult made =
        run_program({"mariadb", "--no-defaults", "--socket=" + s.mysql_socket, "-u", "root", "-e",
                     fmt::format("CREATE USER unseen@'127.0.0.1' IDENTIFIED BY '{}'; "
                                 "GRANT ALL ON kt_unseen.* TO unseen@'127.0.0.1';",
                                 s.test_password)},
                    {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
    ASSERT_EQ(made.status, 0) << made.err;
    LagSampler lag(mariadb_primary_position(s), mariadb_replica_position(replica.servers()));
    wait_caught_up(lag);

    Seconds unseen_worst{0};
    {
        Slowdown slow(replica.pid(), std::chrono::milliseconds(10), std::chrono::milliseconds(190));
        const auto started = Clock::now();
        const RunResult blind =
            run(fmt::format("unseen:{}@127.0.0.1:{}/kt_unseen", s.test_password, s.mysql_port),
                DbKind::Mysql);
        const auto ended = Clock::now();
        ASSERT_EQ(blind.status, 0) << blind.out << blind.err;
        EXPECT_THAT(blind.out, Not(HasSubstr(kWaits)));
        const auto at_end = lag.lag_at(ended);
        ASSERT_TRUE(at_end) << lag.failures();
        unseen_worst = std::max(lag.worst(started, ended), *at_end);
    }
    // Else the slowing does not show what the pace is for.
    ASSERT_GT(unseen_worst, kBound * 1.2) << "the replica kept up without the tool's pacing";
    wait_caught_up(lag);

    Seconds seen_worst{0};
    {
        Slowdown slow(replica.pid(), std::chrono::milliseconds(10), std::chrono::milliseconds(190));
        const auto started = Clock::now();
        const RunResult paced =
            run(primary.connect_string(DbKind::Mysql, "kt_seen"), DbKind::Mysql);
        const auto ended = Clock::now();
        ASSERT_EQ(paced.status, 0) << paced.out << paced.err;
        EXPECT_THAT(paced.out, HasSubstr(fmt::format("{} replica=127.0.0.1:{} lag_seconds=", kWaits,
                                                     replica.port())));
        EXPECT_THAT(paced.out, HasSubstr("replica_wait_seconds="));
        EXPECT_THAT(paced.out, Not(HasSubstr(kGaveUp)));
        const auto at_end = lag.lag_at(ended);
        ASSERT_TRUE(at_end) << lag.failures();
        seen_worst = std::max(lag.worst(started, ended), *at_end);
    }
    EXPECT_LE(seen_worst, kBound) << "unpaced it fell " << unseen_worst.count() << " s behind";
    fmt::print(
        "worst lag of a replica at a twentieth of its speed: {:.1f} s unseen, {:.1f} s paced\n",
        unseen_worst.count(), seen_worst.count());
    wait_caught_up(lag);
    EXPECT_EQ(replica.query("kt_seen", "SELECT COUNT(*) FROM kel_stats2_history_gov;"),
              fmt::format("{}\n", kRows - kRows / 5));
}

// A standby that replays each commit a minute late, on purpose, has what the copy wrote safe
// at once: the copy never waits for it.
TEST_F(Replicas, AStandbyDelayedOnPurposeDoesNotHoldTheCopy) {
    PrimaryServers primary;
    PgStandby standby(primary, {.apply_delay = std::chrono::seconds(60), .grant_monitor = true});
    constexpr std::int64_t kRows = 300000;
    build_old(primary, DbKind::Postgresql, "kt_delayed", kRows);
    LagSampler replayed(postgres_primary_position(primary.servers()),
                        postgres_standby_position(standby.servers(), StandbyProgress::Replayed));

    const auto started = Clock::now();
    const RunResult r = run(primary.connect_string(DbKind::Postgresql, "kt_delayed"),
                            DbKind::Postgresql, {"KELSTATS_LOG=info,kelstats_db::replicas=debug"});
    const auto took = Clock::now() - started;
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr(kProgress));
    EXPECT_THAT(r.out, HasSubstr("DEBUG The copy keeps the server's standbys within its lag bound "
                                 "streaming=1\n"));
    EXPECT_THAT(r.out, Not(HasSubstr(kGaveUp)));
    // At most the moments the standby takes to receive and flush each page.
    EXPECT_LT(waited_for_replicas(r.out), Seconds(5.0)) << r.out;
    // Far less than the 30 s a wait for a replica would last before giving up.
    EXPECT_LT(took, std::chrono::seconds(20));
    // The standby did hold the copy back from its readers.
    const auto behind = replayed.lag_now();
    ASSERT_TRUE(behind) << replayed.failures();
    EXPECT_GT(*behind, Seconds(1.0));
}

// A replica that takes connections but never answers (hung, or stopped for a backup): the run
// gives up on it at once and converts as it would without replicas.
TEST_F(Replicas, AReplicaThatCannotBeReachedDoesNotFailTheRun) {
    PrimaryServers primary(BinlogFormat::Row);
    MariadbReplica replica(primary, {.grant_monitor = true});
    constexpr std::int64_t kRows = 200000;
    build_old(primary, DbKind::Mysql, "kt_hung", kRows);
    LagSampler lag(mariadb_primary_position(primary.servers()),
                   mariadb_replica_position(replica.servers()));
    wait_caught_up(lag);
    lag.stop();

    ASSERT_EQ(::kill(replica.pid(), SIGSTOP), 0);
    const auto started = Clock::now();
    const RunResult r = run(primary.connect_string(DbKind::Mysql, "kt_hung"), DbKind::Mysql,
                            {"KELSTATS_LOG=info,kelstats_db::replicas=debug"});
    const auto took = Clock::now() - started;
    ::kill(replica.pid(), SIGCONT);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_THAT(r.out,
                HasSubstr(fmt::format("DEBUG A replica cannot be reached; the copy does not wait "
                                      "for it replica=127.0.0.1:{} reason=",
                                      replica.port())));
    EXPECT_THAT(r.out, Not(HasSubstr(kWaits)));
    EXPECT_THAT(r.out, HasSubstr("Database setup complete."));
    EXPECT_LT(took, std::chrono::seconds(30));
}

}  // namespace
}  // namespace kelstats::test
