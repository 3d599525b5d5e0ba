// The high-availability stacks that tests reach their database through: pgpool-II in front of
// a PostgreSQL primary and a standby that replays three seconds behind (one stack for a ctest
// run, tests/servers/start-pgpool-servers), a Patroni cluster behind HAProxy (started by the
// test that needs it, start-patroni-cluster), and an HAProxy of a test's own in front of any
// servers (start-haproxy).
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "support/db_servers.hpp"
#include "support/temp_dir.hpp"

namespace kelstats::test {

// One pgpool instance per disable_load_balance_on_write setting; Transaction is pgpool's
// default.
enum class PgpoolMode { Transaction, Off, TransTransaction, Always };

inline constexpr std::array<PgpoolMode, 4> kPgpoolModes = {
    PgpoolMode::Transaction, PgpoolMode::Off, PgpoolMode::TransTransaction, PgpoolMode::Always};

// "transaction", "off", "trans_transaction" or "always", as the setting is written.
std::string_view pgpool_mode_name(PgpoolMode mode);

struct PgpoolInstance {
    int port = 0;
    pid_t pid = 0;
    std::string config;  // its pgpool.conf
    int children = 0;    // clients it serves at once; more wait for a free child
};

// What start-pgpool-servers wrote into its env file.
struct PgpoolServers {
    std::string root;
    std::string pg_bin_dir;
    int primary_port = 0;
    pid_t primary_pid = 0;
    std::string primary_data;
    std::string primary_socket_dir;
    int standby_port = 0;
    pid_t standby_pid = 0;
    std::string standby_data;
    std::string standby_socket_dir;
    // How long after its commit a transaction becomes visible on the standby.
    std::chrono::milliseconds standby_delay{0};
    std::string pg_superuser;
    std::string pg_superuser_password;
    std::string test_user;  // may create databases
    std::string test_password;
    std::array<PgpoolInstance, kPgpoolModes.size()> pgpool;  // in the order of kPgpoolModes

    const PgpoolInstance& instance(PgpoolMode mode) const {
        return pgpool[static_cast<std::size_t>(mode)];
    }
};

// The pgpool stack of this run, read once from the env file named by the environment variable
// KELSTATS_PGPOOL_SERVERS_ENV, else from the build's own; nullptr when there is no complete one.
const PgpoolServers* pgpool_servers();

// What the env file at `path` says, read afresh; nullopt when it is missing or incomplete.
std::optional<PgpoolServers> read_pgpool_servers(const std::string& path);

// Why tests on the pgpool stack cannot run here, or nullopt when they can: both PostgreSQL
// servers and every pgpool instance must be running.
std::optional<std::string> pgpool_unavailable();

// A fresh, empty database on the pgpool stack for one test, created on the primary directly as
// the test role and dropped by the destructor. The constructor returns once the standby has it
// too: pgpool opens a session on both nodes, and refuses one to a database the standby lacks.
class PgpoolDatabase {
  public:
    PgpoolDatabase();
    PgpoolDatabase(const PgpoolDatabase&) = delete;
    PgpoolDatabase& operator=(const PgpoolDatabase&) = delete;
    ~PgpoolDatabase();

    // "kp_<pid>_<n>".
    std::string name() const { return name_; }
    // db_type Postgresql and connect_string "user:password@127.0.0.1:<pgpool port>/name" with
    // the test role, through the instance of `mode`.
    core::Config config(PgpoolMode mode) const;

    // Runs `sql` in this database through psql as the test role (one line per row, columns
    // separated by tabs): on the primary itself, on the standby itself, or through pgpool,
    // which routes each statement as its setting says. Throws std::runtime_error on failure.
    std::string admin_query(std::string_view sql) const;
    std::string standby_query(std::string_view sql) const;
    std::string pooled_query(PgpoolMode mode, std::string_view sql) const;
    // As admin_query, as the superuser.
    std::string superuser_query(std::string_view sql) const;

    // Waits until the standby has replayed what the primary had written at the call, its
    // apply delay included. Throws std::runtime_error after `timeout`.
    void wait_for_replay(std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

  private:
    std::string name_;
};

// A Patroni cluster of three PostgreSQL nodes behind HAProxy, started by the constructor and
// stopped by the destructor (or, should the test program die, by the script's watcher). Nodes
// are named "node1" to "node3". Patroni notices a crashed leader within 5 s and fails over at
// once; HAProxy checks each node's /primary every 3 s, and takes a node out after 3 failed
// checks and in after 2 good ones. A switchover to run beside something else can be started
// with std::async.
class PatroniCluster {
  public:
    PatroniCluster();
    PatroniCluster(const PatroniCluster&) = delete;
    PatroniCluster& operator=(const PatroniCluster&) = delete;
    ~PatroniCluster();

    const std::vector<std::string>& node_names() const { return names_; }
    int haproxy_port() const { return haproxy_port_; }
    int pg_port(const std::string& node) const;
    // The postmaster of `node` now (Patroni starts a new one after a crash); 0 when none runs.
    pid_t pg_pid(const std::string& node) const;

    // db_type Postgresql and connect_string "user:password@127.0.0.1:<HAProxy port>/database"
    // with the test role.
    core::Config config(const std::string& database) const;
    // Creates `name` on the leader as the test role, which owns it then.
    void create_database(const std::string& name) const;

    // The node that Patroni lists as the running leader; empty when there is none.
    std::string leader() const;
    // Waits until a node other than `other_than` (if given) is the running leader and its
    // PostgreSQL takes writes; returns its name. Throws std::runtime_error after `timeout`.
    std::string wait_for_leader(std::chrono::milliseconds timeout,
                                std::string_view other_than = {}) const;

    // Runs `sql` in `database` through psql as the test role: on the current leader itself,
    // on `node` itself, or through HAProxy. As client_query.
    std::string admin_query(const std::string& database, std::string_view sql) const;
    std::string node_query(const std::string& node, const std::string& database,
                           std::string_view sql) const;
    std::string haproxy_query(const std::string& database, std::string_view sql) const;

    // Hands the leadership to `candidate` (patronictl switchover --force); returns once
    // patronictl says it is done. Throws std::runtime_error when it fails.
    void switchover(const std::string& candidate) const;
    // Kills the leader's postmaster and every process it forked with SIGKILL, as a crash does,
    // and returns the leader's name. Its Patroni lives on.
    std::string kill_leader() const;

  private:
    TestServers node_servers(int port) const;
    int node_index(const std::string& node) const;

    TempDir dir_;
    std::string env_file_;
    std::string patronictl_config_;
    std::vector<std::string> names_;
    std::vector<int> pg_ports_;
    std::vector<std::string> data_dirs_;
    int haproxy_port_ = 0;
    std::string pg_bin_dir_;
    std::string test_user_;
    std::string test_password_;
};

// A server behind an Haproxy: a literal loopback address and a port. One that is not checked
// stays in rotation whatever happens to it, as a server that has just died does until its
// checks have failed.
struct HaproxyBackend {
    std::string address = "127.0.0.1";
    int port = 0;
    bool checked = true;
};

// An HAProxy in TCP mode on a free loopback port, in front of `backends` in the order given,
// for the lifetime of the object (start-haproxy, stop-haproxy).
class Haproxy {
  public:
    struct Options {
        std::string balance = "roundrobin";
        std::optional<int> retries;  // HAProxy's own default (3) when not given
        bool redispatch = false;     // a failed connect is retried on another server
    };

    explicit Haproxy(const std::vector<HaproxyBackend>& backends);
    Haproxy(const std::vector<HaproxyBackend>& backends, const Options& options);
    Haproxy(const Haproxy&) = delete;
    Haproxy& operator=(const Haproxy&) = delete;
    ~Haproxy();

    int port() const { return port_; }

  private:
    TempDir dir_;
    std::string env_file_;
    int port_ = 0;
};

// A loopback port on which nothing listens: a connection to it is refused.
int unused_loopback_port();

}  // namespace kelstats::test

// At the top of a test (or its SetUp) that needs the pgpool stack: skips the test when it is not
// running, or fails it under CI, where it must be.
#define KELSTATS_REQUIRE_PGPOOL() KELSTATS_REQUIRE_AVAILABLE(::kelstats::test::pgpool_unavailable())
