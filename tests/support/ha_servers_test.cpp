// The high-availability stacks behave as the tests that use them rely on: pgpool sends what it
// may balance to a standby that lags, each instance routes reads as its setting says, and the
// transaction instance takes a herd's clients at once; a Patroni cluster moves its leader on a
// switchover and on a crash, and HAProxy follows it; an HAProxy whose first server has just
// died loses the first connection at the handshake and passes the next ones to live nodes.
#include "support/ha_servers.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/cluster_servers.hpp"

namespace kelstats::test {
namespace {

using core::DbKind;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr std::string_view kProbeVisible =
    "SELECT count(*) FROM information_schema.tables WHERE table_name = 'probe';";

class PgpoolStack : public ::testing::Test {
  protected:
    void SetUp() override { KELSTATS_REQUIRE_PGPOOL(); }
};

TEST_F(PgpoolStack, TransactionInstanceReadsTheLaggingStandbyUntilItHasReplayed) {
    const PgpoolServers& s = *pgpool_servers();
    TestServers primary;
    primary.pg_bin_dir = s.pg_bin_dir;
    primary.pg_host = "127.0.0.1";
    primary.pg_port = s.primary_port;
    primary.test_user = s.test_user;
    primary.test_password = s.test_password;
    const PgpoolDatabase db;
    const auto before = std::chrono::steady_clock::now();
    db.admin_query("CREATE TABLE probe (id INTEGER PRIMARY KEY);");
    // Once the standby has the commit, only its apply delay keeps it from showing the table.
    const std::string end = wal_end(&primary);
    const std::string received =
        fmt::format("SELECT pg_last_wal_receive_lsn() >= '{}'::pg_lsn;", end);
    while (db.standby_query(received) != "t\n") {
        ASSERT_LT(std::chrono::steady_clock::now() - before, s.standby_delay)
            << "the standby did not receive the commit before its delay was out";
        std::this_thread::sleep_for(20ms);
    }
    const std::string pooled = db.pooled_query(PgpoolMode::Transaction, kProbeVisible);
    const std::string replayed =
        db.standby_query(fmt::format("SELECT pg_last_wal_replay_lsn() >= '{}'::pg_lsn;", end));
    const auto asked = std::chrono::steady_clock::now() - before;
    EXPECT_EQ(pooled, "0\n") << "through pgpool after "
                             << std::chrono::duration_cast<std::chrono::milliseconds>(asked).count()
                             << " ms";
    EXPECT_EQ(replayed, "f\n");
    EXPECT_EQ(db.admin_query(kProbeVisible), "1\n");

    db.wait_for_replay();
    // Replay cannot have got there before the delay had passed since the commit (less what
    // the two clocks may drift apart meanwhile).
    EXPECT_GE(std::chrono::steady_clock::now() - before, s.standby_delay - 10ms);
    EXPECT_EQ(db.standby_query(kProbeVisible), "1\n");
    EXPECT_EQ(db.pooled_query(PgpoolMode::Transaction, kProbeVisible), "1\n");
}

enum class Node { Primary, Standby };

// Where each read of one session lands: a plain read, a read after a write in the same
// transaction, a read in the next transaction, a plain read after both, and a plain read
// behind a comment, which pgpool balances only with allow_sql_comments.
struct Routing {
    PgpoolMode mode;
    std::array<Node, 5> reads;
};

class PgpoolRouting : public ::testing::TestWithParam<Routing> {
  protected:
    void SetUp() override { KELSTATS_REQUIRE_PGPOOL(); }
};

TEST_P(PgpoolRouting, EachInstanceRoutesReadsAsItsSettingSays) {
    const PgpoolServers& s = *pgpool_servers();
    const PgpoolDatabase db;
    db.admin_query("CREATE TABLE probe (id INTEGER PRIMARY KEY);");
    // psql sends each statement on its own, as a client of the tool's kind does.
    const std::string ports = db.pooled_query(GetParam().mode,
                                              "SELECT current_setting('port');\n"
                                              "BEGIN;\n"
                                              "INSERT INTO probe VALUES (1);\n"
                                              "SELECT current_setting('port');\n"
                                              "COMMIT;\n"
                                              "BEGIN;\n"
                                              "SELECT current_setting('port');\n"
                                              "COMMIT;\n"
                                              "SELECT current_setting('port');\n"
                                              "/* where */ SELECT current_setting('port');\n");
    std::string expected;
    for (const Node node : GetParam().reads) {
        expected += fmt::format("{}\n", node == Node::Primary ? s.primary_port : s.standby_port);
    }
    EXPECT_EQ(ports, expected) << "primary " << s.primary_port << ", standby " << s.standby_port;
    EXPECT_EQ(db.admin_query("SELECT count(*) FROM probe;"), "1\n");
}

constexpr Node P = Node::Primary;
constexpr Node S = Node::Standby;

INSTANTIATE_TEST_SUITE_P(EveryInstance, PgpoolRouting,
                         ::testing::Values(Routing{PgpoolMode::Transaction, {S, P, S, S, P}},
                                           Routing{PgpoolMode::Off, {S, S, S, S, S}},
                                           Routing{PgpoolMode::TransTransaction, {S, P, P, S, P}},
                                           Routing{PgpoolMode::Always, {S, P, P, P, P}}),
                         [](const ::testing::TestParamInfo<Routing>& info) {
                             return std::string(pgpool_mode_name(info.param.mode));
                         });

// A herd of 30 runs, each holding up to 3 connections for a moment, meets the transaction
// instance at once: 40 sessions at a time must all be served, none left waiting for a child.
TEST_F(PgpoolStack, TransactionInstanceServesFortyClientsAtOnce) {
    constexpr int kClients = 40;
    const PgpoolServers& s = *pgpool_servers();
    const PgpoolDatabase db;
    const std::string port = std::to_string(s.instance(PgpoolMode::Transaction).port);
    const std::string name = db.name();
    const char* keywords[] = {"host",     "port",    "dbname",          "user",
                              "password", "sslmode", "connect_timeout", nullptr};
    const char* values[] = {
        "127.0.0.1", port.c_str(), name.c_str(), s.test_user.c_str(), s.test_password.c_str(),
        "disable",   "20",         nullptr};
    std::vector<std::unique_ptr<PGconn, decltype(&PQfinish)>> sessions;
    for (int i = 0; i < kClients; ++i) {
        sessions.emplace_back(PQconnectdbParams(keywords, values, 0), &PQfinish);
        ASSERT_EQ(PQstatus(sessions.back().get()), CONNECTION_OK)
            << "client " << i + 1 << ": " << PQerrorMessage(sessions.back().get());
    }
    for (auto& session : sessions) {
        const std::unique_ptr<PGresult, decltype(&PQclear)> result(
            PQexec(session.get(), "SELECT 1"), &PQclear);
        EXPECT_EQ(PQresultStatus(result.get()), PGRES_TUPLES_OK) << PQerrorMessage(session.get());
    }
    // Every client holds a session of its own on the primary, through its own pgpool child.
    EXPECT_EQ(
        db.superuser_query("SELECT count(*) FROM pg_stat_activity "
                           "WHERE datname = current_database() AND backend_type = 'client backend' "
                           "AND pid <> pg_backend_pid();"),
        fmt::format("{}\n", kClients));
}

// The node that HAProxy passes a connection to: "f\t<port>" for a primary.
constexpr std::string_view kWhere = "SELECT pg_is_in_recovery(), inet_server_port();";

// Whether `query` answers `wanted` `times` in a row within `timeout`; what it last said when
// not. An error counts as another answer: a node being restarted, or its sessions cut.
::testing::AssertionResult answers_in_a_row(const std::function<std::string()>& query,
                                            const std::string& wanted, int times,
                                            std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string last;
    for (int in_a_row = 0;;) {
        try {
            last = query();
        } catch (const std::runtime_error& e) {
            last = e.what();
        }
        in_a_row = last == wanted ? in_a_row + 1 : 0;
        if (in_a_row == times) {
            return ::testing::AssertionSuccess();
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return ::testing::AssertionFailure() << "not " << times << " times in a row within "
                                                 << timeout.count() << " ms; last answer: " << last;
        }
        std::this_thread::sleep_for(200ms);
    }
}

// Three connections in a row through HAProxy reach `node` as the primary: with round robin
// over the nodes it has up, every other node is then out of rotation.
::testing::AssertionResult haproxy_reaches(const PatroniCluster& cluster, const std::string& node,
                                           std::chrono::milliseconds timeout) {
    return answers_in_a_row([&] { return cluster.haproxy_query("postgres", kWhere); },
                            fmt::format("f\t{}\n", cluster.pg_port(node)), 3, timeout);
}

TEST(PatroniStack, LeaderMovesOnSwitchoverAndOnACrashAndHaproxyFollows) {
    KELSTATS_REQUIRE_AVAILABLE(
        unless_root("needs root to start the Patroni cluster as the postgres user"));
    const PatroniCluster cluster;
    ASSERT_THAT(cluster.node_names(), ElementsAre("node1", "node2", "node3"));
    const std::string first = cluster.wait_for_leader(60s);
    EXPECT_EQ(cluster.haproxy_query("postgres", kWhere),
              fmt::format("f\t{}\n", cluster.pg_port(first)));
    cluster.create_database("kp_patroni");
    cluster.admin_query("kp_patroni",
                        "CREATE TABLE probe (id INTEGER PRIMARY KEY);\n"
                        "INSERT INTO probe VALUES (1);");

    const std::string candidate = first == "node1" ? "node2" : "node1";
    cluster.switchover(candidate);
    EXPECT_EQ(cluster.wait_for_leader(30s, first), candidate);
    EXPECT_TRUE(haproxy_reaches(cluster, candidate, 20s));
    // The old leader follows the new one.
    EXPECT_TRUE(answers_in_a_row(
        [&] {
            return cluster.node_query(first, "kp_patroni",
                                      "SELECT pg_is_in_recovery(), id FROM probe;");
        },
        "t\t1\n", 1, 60s));

    const pid_t postmaster = cluster.pg_pid(candidate);
    ASSERT_NE(postmaster, 0);
    EXPECT_EQ(cluster.kill_leader(), candidate);
    const std::string successor = cluster.wait_for_leader(30s, candidate);
    EXPECT_NE(cluster.pg_pid(candidate), postmaster);
    EXPECT_TRUE(haproxy_reaches(cluster, successor, 20s));
    EXPECT_EQ(cluster.admin_query("kp_patroni", "SELECT id FROM probe;"), "1\n");
}

class HaproxyGalera : public ::testing::Test {
  protected:
    void SetUp() override { KELSTATS_REQUIRE_CLUSTERS(); }

    // The Galera node that answers a connection through `haproxy`, as the test user.
    static std::string node_through(const Haproxy& haproxy) {
        TestServers through = galera_node_servers(1);
        through.mysql_port = haproxy.port();
        return client_query(&through, DbKind::Mysql, "", "SELECT @@wsrep_node_name;");
    }
};

TEST_F(HaproxyGalera, RoundRobinTakesConsecutiveConnectionsToTheNodesInTurn) {
    const TestClusters& c = *test_clusters();
    const Haproxy haproxy(
        {{.port = c.node(1).port}, {.port = c.node(2).port}, {.port = c.node(3).port}});
    std::vector<std::string> seen;
    for (int i = 0; i < 6; ++i) {
        seen.push_back(node_through(haproxy));
    }
    EXPECT_THAT(seen,
                ElementsAre("node1\n", "node2\n", "node3\n", "node1\n", "node2\n", "node3\n"));
}

// What a client meets right after the node it is sent to has died and before HAProxy's checks
// have noticed: HAProxy takes the connection, fails to reach the node (retrying it, as shipped)
// and closes the connection before the server's greeting.
TEST_F(HaproxyGalera, ADeadFirstServerLosesTheFirstConnectionAtTheHandshake) {
    const TestClusters& c = *test_clusters();
    const Haproxy haproxy({{.port = unused_loopback_port(), .checked = false},
                           {.port = c.node(1).port},
                           {.port = c.node(2).port}});
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(fmt::format("round {}", round));
        try {
            node_through(haproxy);
            ADD_FAILURE() << "the connection to the dead server went through";
        } catch (const std::runtime_error& e) {
            EXPECT_THAT(e.what(), HasSubstr("ERROR 2013 (HY000): Lost connection to server at "
                                            "'handshake: reading initial communication packet'"));
        }
        EXPECT_EQ(node_through(haproxy), "node1\n");
        EXPECT_EQ(node_through(haproxy), "node2\n");
    }
}

}  // namespace
}  // namespace kelstats::test
