// The cluster servers behave as the tests that use them rely on: Galera replicates between all
// its nodes and refuses tables without a primary key, the standby follows the primary and
// refuses writes, and both poolers pass queries through, the transaction pooler moving a
// client's transactions between server connections.
#include "support/cluster_servers.hpp"

#include "db/address/connection_url.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <memory>
#include <stdexcept>

namespace kelstats::test {
namespace {

using core::DbKind;
using ::testing::HasSubstr;

class ClusterGalera : public ::testing::Test {
  protected:
    void SetUp() override { KELSTATS_REQUIRE_CLUSTERS(); }
};

TEST_F(ClusterGalera, EveryNodeReadsWhatAnyNodeWrote) {
    const TestClusters& c = *test_clusters();
    std::string name;
    {
        const GaleraDatabase db;
        name = db.name();
        ASSERT_EQ(db.nodes(), 3);
        EXPECT_THAT(name, ::testing::MatchesRegex(fmt::format("kg_{}_[0-9]+", ::getpid())));
        db.admin_query(1, "CREATE TABLE probe (id INTEGER PRIMARY KEY, label VARCHAR(32));");
        for (int n = 1; n <= db.nodes(); ++n) {
            db.admin_query(n, fmt::format("INSERT INTO probe VALUES ({0}, 'through {0}');", n));
        }
        for (int n = 1; n <= db.nodes(); ++n) {
            SCOPED_TRACE(fmt::format("node {}", n));
            const core::Config config = db.config_for_node(n);
            EXPECT_EQ(config.db_type, DbKind::Mysql);
            EXPECT_EQ(db::connection_url(config),
                      fmt::format("mysql://kelstats_test:{}@127.0.0.1:{}/{}", c.test_password,
                                  c.node(n).port, name));
            // Each node answers for itself, as a member of the one cluster of three.
            EXPECT_EQ(
                db.admin_query(n,
                               "SELECT @@port, @@wsrep_node_name, DATABASE();\n"
                               "SHOW GLOBAL STATUS LIKE 'wsrep_cluster_size';"),
                fmt::format("{}\tnode{}\t{}\nwsrep_cluster_size\t3\n", c.node(n).port, n, name));
            EXPECT_EQ(db.admin_query(n, "SELECT id, label FROM probe ORDER BY id;"),
                      "1\tthrough 1\n2\tthrough 2\n3\tthrough 3\n");
        }
    }
    // Dropped through node 1, gone from them all.
    for (int n = 1; n <= 3; ++n) {
        EXPECT_EQ(galera_query(n, "",
                               fmt::format("SELECT COUNT(*) FROM information_schema.schemata "
                                           "WHERE schema_name = '{}';",
                                           name)),
                  "0\n")
            << "node " << n;
    }
}

TEST_F(ClusterGalera, EveryNodeRefusesATableWithoutPrimaryKey) {
    const GaleraDatabase db;
    for (int n = 1; n <= db.nodes(); ++n) {
        SCOPED_TRACE(fmt::format("node {}", n));
        try {
            db.admin_query(n, fmt::format("CREATE TABLE no_key_{} (x INTEGER);", n));
            ADD_FAILURE() << "a table without primary key was created";
        } catch (const std::runtime_error& e) {
            // ER_REQUIRES_PRIMARY_KEY.
            EXPECT_THAT(e.what(), HasSubstr("ERROR 1173"));
        }
        db.admin_query(n, fmt::format("CREATE TABLE keyed_{} (x INTEGER PRIMARY KEY);", n));
    }
    EXPECT_EQ(db.admin_query(3,
                             "SELECT table_name FROM information_schema.tables "
                             "WHERE table_schema = DATABASE() ORDER BY table_name;"),
              "keyed_1\nkeyed_2\nkeyed_3\n");
}

class ClusterStandby : public ::testing::Test {
  protected:
    void SetUp() override { KELSTATS_REQUIRE_CLUSTERS(); }
};

TEST_F(ClusterStandby, ReplaysThePrimaryAndRefusesWrites) {
    const TestClusters& c = *test_clusters();
    const TestDatabase primary(DbKind::Postgresql);
    primary.admin_query(
        "CREATE TABLE probe (id INTEGER PRIMARY KEY, label TEXT NOT NULL);\n"
        "INSERT INTO probe VALUES (7, 'seven');");
    wait_for_standby_replay();

    const core::Config config = standby_config(primary);
    EXPECT_EQ(config.db_type, DbKind::Postgresql);
    EXPECT_EQ(db::connection_url(config),
              fmt::format("postgres://kelstats_test:{}@127.0.0.1:{}/{}", c.test_password,
                          c.pg_standby_port, primary.name()));
    EXPECT_EQ(standby_query(primary.name(), "SELECT pg_is_in_recovery(), inet_server_port();"),
              fmt::format("t\t{}\n", c.pg_standby_port));
    EXPECT_EQ(standby_query(primary.name(), "SELECT id, label FROM probe;"), "7\tseven\n");

    for (const char* write : {"INSERT INTO probe VALUES (8, 'eight');",
                              "CREATE TABLE elsewhere (id INTEGER PRIMARY KEY);"}) {
        SCOPED_TRACE(write);
        try {
            standby_query(primary.name(), write);
            ADD_FAILURE() << "the standby took a write";
        } catch (const std::runtime_error& e) {
            EXPECT_THAT(e.what(), HasSubstr("read-only transaction"));
        }
    }
    EXPECT_EQ(primary.admin_query("SELECT count(*) FROM probe;"), "1\n");
}

// Holds the standby's replay still for as long as it lives (as the superuser, who alone may).
class ReplayPaused {
  public:
    ReplayPaused() : superuser_(standby_servers()) {
        superuser_.test_user = superuser_.pg_superuser;
        superuser_.test_password = superuser_.pg_superuser_password;
        query("SELECT pg_wal_replay_pause();");
    }
    ReplayPaused(const ReplayPaused&) = delete;
    ReplayPaused& operator=(const ReplayPaused&) = delete;
    ~ReplayPaused() {
        try {
            query("SELECT pg_wal_replay_resume();");
        } catch (const std::exception& e) {
            ADD_FAILURE() << "cannot resume the standby's replay: " << e.what();
        }
    }

  private:
    void query(std::string_view sql) const {
        client_query(&superuser_, DbKind::Postgresql, "postgres", sql);
    }
    TestServers superuser_;
};

// The wait is for what the primary wrote before it was called: it gives up while replay
// stands still, and returns once replay has got there.
TEST_F(ClusterStandby, ReplayWaitEndsOnlyOnceTheStandbyHasCaughtUp) {
    const TestDatabase primary(DbKind::Postgresql);
    primary.admin_query("CREATE TABLE probe (id INTEGER PRIMARY KEY);");
    wait_for_standby_replay();
    EXPECT_EQ(standby_query(primary.name(), "SELECT count(*) FROM probe;"), "0\n");
    {
        // Records written after the pause was asked for are not replayed.
        const ReplayPaused paused;
        primary.admin_query("INSERT INTO probe VALUES (1);");
        EXPECT_THROW(wait_for_standby_replay(std::chrono::milliseconds(1500)), std::runtime_error);
        EXPECT_EQ(standby_query(primary.name(), "SELECT count(*) FROM probe;"), "0\n");
    }
    wait_for_standby_replay();
    EXPECT_EQ(standby_query(primary.name(), "SELECT count(*) FROM probe;"), "1\n");
}

class ClusterPooler : public ::testing::TestWithParam<PoolMode> {
  protected:
    void SetUp() override { KELSTATS_REQUIRE_CLUSTERS(); }
};

TEST_P(ClusterPooler, PassesQueriesThroughToTheTestPostgresql) {
    const TestClusters& c = *test_clusters();
    const PooledDatabase db(GetParam());
    EXPECT_EQ(db.mode(), GetParam());
    EXPECT_NE(c.pooler(GetParam()).port, c.pg_primary_port);
    EXPECT_EQ(db::connection_url(db.config()),
              fmt::format("postgres://kelstats_test:{}@127.0.0.1:{}/{}", c.test_password,
                          c.pooler(GetParam()).port, db.name()));

    db.admin_query(
        "CREATE TABLE probe (id INTEGER PRIMARY KEY, label TEXT NOT NULL);\n"
        "INSERT INTO probe VALUES (7, 'seven');");
    EXPECT_EQ(db.pooled_query("SELECT id, label FROM probe;"), "7\tseven\n");
    db.pooled_query("INSERT INTO probe VALUES (8, 'eight');");
    EXPECT_EQ(db.admin_query("SELECT count(*) FROM probe;"), "2\n");
    // The pooler's server connection ends at the test PostgreSQL.
    EXPECT_EQ(db.pooled_query("SELECT current_database(), inet_server_port();"),
              fmt::format("{}\t{}\n", db.name(), c.pg_primary_port));
}

INSTANTIATE_TEST_SUITE_P(BothModes, ClusterPooler,
                         ::testing::Values(PoolMode::Session, PoolMode::Transaction),
                         [](const ::testing::TestParamInfo<PoolMode>& info) {
                             return std::string(pool_mode_name(info.param));
                         });

// A libpq session through the pooler of `db`, to run statements one at a time while another
// session holds its own.
class PooledSession {
  public:
    explicit PooledSession(const PooledDatabase& db) {
        const TestClusters& c = *test_clusters();
        const std::string port = std::to_string(c.pooler(db.mode()).port);
        const std::string name = db.name();
        const char* keywords[] = {"host",     "port",    "dbname",          "user",
                                  "password", "sslmode", "connect_timeout", nullptr};
        const char* values[] = {
            c.pgbouncer_host.c_str(), port.c_str(), name.c_str(), c.test_user.c_str(),
            c.test_password.c_str(),  "disable",    "10",         nullptr};
        conn_.reset(PQconnectdbParams(keywords, values, 0));
        if (PQstatus(conn_.get()) != CONNECTION_OK) {
            throw std::runtime_error(std::string("cannot connect through the pooler: ") +
                                     PQerrorMessage(conn_.get()));
        }
    }

    // Runs one statement; returns the first column of its first row, if any.
    std::string exec(const char* sql) {
        const std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(conn_.get(), sql),
                                                                   &PQclear);
        const ExecStatusType status = PQresultStatus(result.get());
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            throw std::runtime_error(
                fmt::format("{} failed: {}", sql, PQresultErrorMessage(result.get())));
        }
        return PQntuples(result.get()) > 0 ? PQgetvalue(result.get(), 0, 0) : "";
    }

    // The server backend that ran a transaction of its own.
    std::string backend_of_transaction() {
        exec("BEGIN");
        std::string pid = exec("SELECT pg_backend_pid()");
        exec("COMMIT");
        return pid;
    }

  private:
    std::unique_ptr<PGconn, decltype(&PQfinish)> conn_{nullptr, &PQfinish};
};

// Client a runs a transaction; b opens one and holds it while a runs its next one.
struct Backends {
    std::string a_first;
    std::string b;
    std::string a_second;
};

Backends interleave(PooledSession& a, PooledSession& b) {
    Backends seen;
    seen.a_first = a.backend_of_transaction();
    b.exec("BEGIN");
    seen.b = b.exec("SELECT pg_backend_pid()");
    seen.a_second = a.backend_of_transaction();
    b.exec("COMMIT");
    return seen;
}

TEST(ClusterPoolerBackends, SessionPoolerKeepsAClientOnOneBackend) {
    KELSTATS_REQUIRE_CLUSTERS();
    const PooledDatabase db(PoolMode::Session);
    PooledSession a(db);
    PooledSession b(db);
    for (int round = 0; round < 3; ++round) {
        const Backends seen = interleave(a, b);
        EXPECT_EQ(seen.a_first, seen.a_second) << "round " << round;
        EXPECT_NE(seen.a_first, seen.b) << "round " << round;
    }
}

// The pooler is free to give a's next transaction the very backend it had, so it is only
// expected to move it at least once in a few rounds; a backend in b's open transaction, though,
// must never serve a.
TEST(ClusterPoolerBackends, TransactionPoolerMovesAClientBetweenBackends) {
    KELSTATS_REQUIRE_CLUSTERS();
    const PooledDatabase db(PoolMode::Transaction);
    PooledSession a(db);
    PooledSession b(db);
    Backends moved;
    for (int round = 0; round < 10 && moved.a_first.empty(); ++round) {
        const Backends seen = interleave(a, b);
        EXPECT_NE(seen.a_second, seen.b) << "round " << round;
        if (seen.a_first != seen.a_second) {
            moved = seen;
        }
    }
    ASSERT_FALSE(moved.a_first.empty()) << "every transaction of one client ran on one backend";
    // Both are server connections of the pooler to this database, still open in its pool.
    EXPECT_EQ(db.admin_query(fmt::format("SELECT count(*) FROM pg_stat_activity "
                                         "WHERE datname = current_database() AND pid IN ({}, {});",
                                         moved.a_first, moved.a_second)),
              "2\n");
}

}  // namespace
}  // namespace kelstats::test
