// The servers that tests/servers/start-cluster-servers starts beside the single test servers:
// a three-node MariaDB Galera cluster, a streaming standby of the test PostgreSQL, and
// pgbouncer in session and in transaction mode in front of that PostgreSQL; and throwaway
// databases reached through them.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "support/db_servers.hpp"

namespace kelstats::test {

enum class PoolMode { Session, Transaction };

// "session" or "transaction", as pgbouncer's pool_mode says.
std::string_view pool_mode_name(PoolMode mode);

struct GaleraNode {
    int port = 0;        // SQL, on the cluster's host
    std::string socket;  // root logs in here through the unix socket plugin
    std::string data;
    pid_t pid = 0;
    int gcomm_port = 0;  // group communication
    int ist_port = 0;    // incremental state transfer, received
    int sst_port = 0;    // state snapshot transfer (rsync), received
};

struct Pooler {
    int port = 0;
    std::string socket_dir;
    std::string config;  // its pgbouncer.ini
    pid_t pid = 0;
};

// What start-cluster-servers wrote into its env file.
struct TestClusters {
    std::string root;  // the temporary directory of them all
    std::string galera_host;
    std::vector<GaleraNode> galera;  // node 1 (the one that founded the cluster) first
    std::string pg_bin_dir;
    int pg_primary_port = 0;  // the test PostgreSQL of start-test-servers
    std::string pg_standby_host;
    int pg_standby_port = 0;
    std::string pg_standby_socket_dir;
    std::string pg_standby_data;
    pid_t pg_standby_pid = 0;
    std::string pg_superuser;  // of the primary, and so of the standby
    std::string pg_superuser_password;
    std::string pgbouncer_host;
    int pgbouncer_pool_size = 0;  // server connections per database and user
    Pooler pgbouncer_session;
    Pooler pgbouncer_transaction;
    std::string test_user;  // the test servers' test role, also on the Galera cluster
    std::string test_password;

    // Galera node `n`, counted from 1 as in the scripts and logs; throws std::out_of_range.
    const GaleraNode& node(int n) const;
    const Pooler& pooler(PoolMode mode) const;
};

// The cluster servers of this run, read once from the env file named by the environment
// variable KELSTATS_TEST_CLUSTERS_ENV, else from the build's own; nullptr when there is no
// complete one.
const TestClusters* test_clusters();

// What the env file at `path` says, read afresh; nullopt when it is missing or incomplete.
std::optional<TestClusters> read_test_clusters(const std::string& path);

// Why tests on the cluster servers cannot run here, or nullopt when they can: every one of
// them, and the test PostgreSQL behind the standby and the poolers, must be running.
std::optional<std::string> clusters_unavailable();

// A TestServers for client_query whose MariaDB is Galera node `n`, or whose PostgreSQL is the
// standby or the pooler of `mode`, with the test role's credentials.
TestServers galera_node_servers(int n);
TestServers standby_servers();
TestServers pooler_servers(PoolMode mode);

// Runs `sql` on Galera node `n` through the mariadb client as the test user, in `database`
// (none when empty), as client_query does. The session first waits until the node has applied
// all that the cluster committed before (wsrep_sync_wait = 1), so that a read through one node
// sees what was just written through another.
std::string galera_query(int n, const std::string& database, std::string_view sql);

// Waits until the standby has replayed all that the primary had written when it was called
// (compared as WAL positions), so that what a test just did on the primary can be read on the
// standby. Throws std::runtime_error after `timeout`.
void wait_for_standby_replay(std::chrono::milliseconds timeout = std::chrono::seconds(60));

// The same for any pair: the PostgreSQL of `primary` (nullptr: this run's test servers) and the
// PostgreSQL of `standby`, each asked as its test_user.
void wait_for_replay(const TestServers* primary, const TestServers& standby,
                     std::chrono::milliseconds timeout);

// Where the WAL of the PostgreSQL of `primary` (nullptr: this run's test servers) ends now, as
// far as a standby can receive and replay it: the position that wait_for_replay waits for, as
// pg_lsn text.
std::string wal_end(const TestServers* primary);

// Runs `sql` in `database` on the standby through psql as the test role; as client_query.
std::string standby_query(const std::string& database, std::string_view sql);

// The configuration of `primary`, a PostgreSQL TestDatabase, with the standby as its server.
core::Config standby_config(const TestDatabase& primary);

// A fresh, empty database on the Galera cluster for one test, created through node 1 as the
// test user and dropped the same way by the destructor.
class GaleraDatabase {
  public:
    GaleraDatabase();
    GaleraDatabase(const GaleraDatabase&) = delete;
    GaleraDatabase& operator=(const GaleraDatabase&) = delete;
    ~GaleraDatabase();

    // "kg_<pid>_<n>".
    std::string name() const { return name_; }
    int nodes() const;
    // db_type Mysql and connect_string "user:password@127.0.0.1:port/name" with the SQL port
    // of node `n` (from 1).
    core::Config config_for_node(int n) const;

    // Runs `sql` in this database through node `n`: galera_query.
    std::string admin_query(int n, std::string_view sql) const {
        return galera_query(n, name_, sql);
    }

  private:
    std::string name_;
};

// A fresh, empty database on the test PostgreSQL, created and dropped there directly, whose
// configuration reaches it through the pgbouncer of `mode`.
class PooledDatabase {
  public:
    explicit PooledDatabase(PoolMode mode);

    PoolMode mode() const { return mode_; }
    std::string name() const { return direct_.name(); }
    // db_type Postgresql and connect_string "user:password@127.0.0.1:<pooler port>/name".
    const core::Config& config() const { return config_; }
    // The same database without the pooler.
    const TestDatabase& direct() const { return direct_; }

    // Runs `sql` in this database through the pooler with psql as the test role.
    std::string pooled_query(std::string_view sql) const;
    // Runs `sql` in this database on PostgreSQL itself, bypassing the pooler.
    std::string admin_query(std::string_view sql) const { return direct_.admin_query(sql); }

  private:
    PoolMode mode_;
    TestDatabase direct_;
    core::Config config_;
};

}  // namespace kelstats::test

// At the top of a test (or its SetUp) that needs the cluster servers: skips the test when they
// are not running, or fails it under CI, where they must be.
#define KELSTATS_REQUIRE_CLUSTERS() \
    KELSTATS_REQUIRE_AVAILABLE(::kelstats::test::clusters_unavailable())
