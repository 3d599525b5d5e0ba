/*
 * Gives tests a way to reach a running set of Galera nodes, a PostgreSQL standby and two pgbouncer
 * poolers, all described by an env file of KEY=value lines. The file is parsed once into a
 * TestClusters that the whole process shares. From it come TestServers values for one node, the
 * standby or one pooler, and client_query runs SQL against those. A test first asks
 * clusters_unavailable, since the other helpers throw when there is no usable file. After writing
 * on the primary, it waits for replay before it reads from the standby.
 */
#include "support/cluster_servers.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>
#include <thread>

#ifndef KELSTATS_TEST_CLUSTERS_ENV
#error "KELSTATS_TEST_CLUSTERS_ENV must name the env file that start-cluster-servers writes"
#endif

namespace kelstats::test {

namespace {

using core::DbKind;

constexpr std::string_view kNotRunning =
    "cluster servers not running: run the tests through ctest, which starts them";

// The environment variable, read at run time, wins over the path compiled in through the macro of
// the same name. A variable set to the empty string counts as unset.
std::string env_file_path() {
    const char* chosen = std::getenv("KELSTATS_TEST_CLUSTERS_ENV");
    return chosen != nullptr && *chosen != '\0' ? chosen : KELSTATS_TEST_CLUSTERS_ENV;
}

// Gives all or nothing: an unreadable file, a missing or empty key, or a bad number yields
// nullopt, so callers never see a half-filled TestClusters.
std::optional<TestClusters> read_env_file(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        return std::nullopt;
    }
    std::map<std::string, std::string, std::less<>> values;
    for (std::string line; std::getline(in, line);) {
        // Splits at the first '=' only, so a value may itself hold one: "A=b=c" gives key "A" and
        // value "b=c". A line without '=' is skipped, and the last of several equal keys wins.
        if (const std::size_t eq = line.find('='); eq != std::string::npos) {
            values[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    // The lambdas below clear this flag instead of returning early, so the fields can be read
    // straight through and the verdict is taken once, at the end.
    bool complete = true;
    const auto text = [&](std::string_view key) {
        const auto it = values.find(key);
        if (it == values.end() || it->second.empty()) {
            complete = false;
            return std::string();
        }
        return it->second;
    };
    // Takes a positive decimal int that fills the whole value: "3306" passes, while "3306x", "0",
    // "-1" and a number too large for int clear the flag. Zero and negative values must not pass
    // because some of these numbers are process IDs given to kill(), where they would mean a
    // process group.
    const auto number = [&](std::string_view key) {
        const std::string v = text(key);
        int n = 0;
        const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
        if (ec != std::errc{} || end != v.data() + v.size() || n <= 0) {
            complete = false;
        }
        return n;
    };
    const auto pooler = [&](std::string_view mode) {
        Pooler p;
        p.port = number(fmt::format("PGBOUNCER_{}_PORT", mode));
        p.socket_dir = text(fmt::format("PGBOUNCER_{}_SOCKET_DIR", mode));
        p.config = text(fmt::format("PGBOUNCER_{}_CONFIG", mode));
        p.pid = number(fmt::format("PGBOUNCER_{}_PID", mode));
        return p;
    };
    TestClusters c;
    c.root = text("CLUSTERS_ROOT");
    c.galera_host = text("GALERA_HOST");
    // A cluster needs three nodes to keep a majority when one of them goes.
    const int nodes = number("GALERA_NODES");
    // A missing or unreadable count arrives here as 0 and is turned away too. The check comes
    // before the loop, so a wildly large number cannot make it look up that many nodes.
    if (nodes < 3 || nodes > 9) {
        return std::nullopt;
    }
    for (int n = 1; n <= nodes; ++n) {
        GaleraNode node;
        node.port = number(fmt::format("GALERA_{}_PORT", n));
        node.socket = text(fmt::format("GALERA_{}_SOCKET", n));
        node.data = text(fmt::format("GALERA_{}_DATA", n));
        node.pid = number(fmt::format("GALERA_{}_PID", n));
        node.gcomm_port = number(fmt::format("GALERA_{}_GCOMM_PORT", n));
        node.ist_port = number(fmt::format("GALERA_{}_IST_PORT", n));
        node.sst_port = number(fmt::format("GALERA_{}_SST_PORT", n));
        c.galera.push_back(std::move(node));
    }
    c.pg_bin_dir = text("PG_BIN_DIR");
    c.pg_primary_port = number("PG_PRIMARY_PORT");
    c.pg_standby_host = text("PG_STANDBY_HOST");
    c.pg_standby_port = number("PG_STANDBY_PORT");
    c.pg_standby_socket_dir = text("PG_STANDBY_SOCKET_DIR");
    c.pg_standby_data = text("PG_STANDBY_DATA");
    c.pg_standby_pid = number("PG_STANDBY_PID");
    c.pg_superuser = text("PG_SUPERUSER");
    c.pg_superuser_password = text("PG_SUPERUSER_PASSWORD");
    c.pgbouncer_host = text("PGBOUNCER_HOST");
    c.pgbouncer_pool_size = number("PGBOUNCER_POOL_SIZE");
    c.pgbouncer_session = pooler("SESSION");
    c.pgbouncer_transaction = pooler("TRANSACTION");
    c.test_user = text("TEST_USER");
    c.test_password = text("TEST_PASSWORD");
    if (!complete) {
        return std::nullopt;
    }
    return c;
}

// Signal 0 delivers nothing and only asks whether the process exists. EPERM means that it exists
// but belongs to another user, so it counts as alive.
bool process_alive(pid_t pid) {
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

// For helpers that cannot go on without the clusters. The reference stays valid until the process
// exits, as it points into the static held by test_clusters.
const TestClusters& clusters_or_throw() {
    const TestClusters* c = test_clusters();
    if (c == nullptr) {
        throw std::runtime_error(std::string(kNotRunning));
    }
    return *c;
}

// The test role's credentials and the PostgreSQL client of the cluster servers.
TestServers credentials(const TestClusters& c) {
    // Host, port, socket and process ID are left for the caller to fill in, as they differ from
    // server to server.
    TestServers s;
    s.root = c.root;
    s.pg_bin_dir = c.pg_bin_dir;
    s.test_user = c.test_user;
    s.test_password = c.test_password;
    return s;
}

}  // namespace

std::string_view pool_mode_name(PoolMode mode) {
    switch (mode) {
        case PoolMode::Session:
            return "session";
        case PoolMode::Transaction:
            return "transaction";
    }
    // Reached only by a value outside the enumerators.
    return "";
}

// Nodes are numbered from 1, as in the env file's keys, so node(1) is galera[0]. Anything outside
// 1 to the node count throws.
const GaleraNode& TestClusters::node(int n) const {
    if (n < 1 || static_cast<std::size_t>(n) > galera.size()) {
        throw std::out_of_range(fmt::format("no Galera node {} (there are {})", n, galera.size()));
    }
    return galera[static_cast<std::size_t>(n) - 1];
}

const Pooler& TestClusters::pooler(PoolMode mode) const {
    return mode == PoolMode::Session ? pgbouncer_session : pgbouncer_transaction;
}

// The static is set up on the first call, even if several threads arrive together, and a failed
// read is remembered as well. A change to the file or to the environment variable after that goes
// unnoticed; read_test_clusters reads afresh.
const TestClusters* test_clusters() {
    static const std::optional<TestClusters> clusters = read_env_file(env_file_path());
    return clusters ? &*clusters : nullptr;
}

std::optional<TestClusters> read_test_clusters(const std::string& path) {
    return read_env_file(path);
}

// Returns nullopt when the clusters can be used, otherwise the reason why not.
std::optional<std::string> clusters_unavailable() {
    const TestClusters* c = test_clusters();
    if (c == nullptr) {
        return std::string(kNotRunning);
    }
    // The standby and the poolers are of no use without their primary.
    if (auto primary = servers_unavailable(DbKind::Postgresql)) {
        return primary;
    }
    // The env file can outlast the servers it names, so a good parse is not enough and each
    // process is looked up. The first one found gone is reported, with its process ID and the file
    // that named it.
    std::vector<std::pair<std::string, pid_t>> processes;
    for (std::size_t i = 0; i < c->galera.size(); ++i) {
        processes.emplace_back(fmt::format("Galera node {}", i + 1), c->galera[i].pid);
    }
    processes.emplace_back("the PostgreSQL standby", c->pg_standby_pid);
    processes.emplace_back("pgbouncer (session)", c->pgbouncer_session.pid);
    processes.emplace_back("pgbouncer (transaction)", c->pgbouncer_transaction.pid);
    for (const auto& [what, pid] : processes) {
        if (!process_alive(pid)) {
            return fmt::format("{} ({}, pid {}, named in {} is gone)", kNotRunning, what, pid,
                               env_file_path());
        }
    }
    return std::nullopt;
}

TestServers galera_node_servers(int n) {
    const TestClusters& c = clusters_or_throw();
    TestServers s = credentials(c);
    s.mysql_host = c.galera_host;
    s.mysql_port = c.node(n).port;
    s.mysql_socket = c.node(n).socket;
    s.mysql_data = c.node(n).data;
    s.mysql_pid = c.node(n).pid;
    return s;
}

TestServers standby_servers() {
    const TestClusters& c = clusters_or_throw();
    TestServers s = credentials(c);
    s.pg_host = c.pg_standby_host;
    s.pg_port = c.pg_standby_port;
    s.pg_socket_dir = c.pg_standby_socket_dir;
    s.pg_data = c.pg_standby_data;
    s.pg_pid = c.pg_standby_pid;
    s.pg_superuser = c.pg_superuser;
    s.pg_superuser_password = c.pg_superuser_password;
    return s;
}

TestServers pooler_servers(PoolMode mode) {
    const TestClusters& c = clusters_or_throw();
    TestServers s = credentials(c);
    s.pg_host = c.pgbouncer_host;
    s.pg_port = c.pooler(mode).port;
    s.pg_socket_dir = c.pooler(mode).socket_dir;
    s.pg_pid = c.pooler(mode).pid;
    return s;
}

// The SET and the query go to the client in one call because the setting holds only for its
// session. With it, a read waits until this node has applied what the cluster committed earlier,
// so a row just written through another node is seen.
std::string galera_query(int n, const std::string& database, std::string_view sql) {
    const TestServers node = galera_node_servers(n);
    return client_query(&node, DbKind::Mysql, database,
                        fmt::format("SET SESSION wsrep_sync_wait = 1;\n{}", sql));
}

void wait_for_standby_replay(std::chrono::milliseconds timeout) {
    wait_for_replay(nullptr, standby_servers(), timeout);
}

// For example, with 16 MB segments and 8 kB pages, 0/3000028 lies 40 bytes into a segment and
// becomes 0/3000000, while 0/3002018 lies 24 bytes into a page and becomes 0/3002000. Without this
// step an idle primary could name a position that the standby does not reach, and the wait would
// time out.
std::string wal_end(const TestServers* primary) {
    // Where the primary's next WAL record goes: the test PostgreSQL commits asynchronously, so
    // pg_current_wal_lsn(), what has been written out, may still be short of a commit that has
    // returned. Right at the start of a page (or segment) that position lies past the page's
    // header, where no record ends; the start of the page is as far as a standby can then get.
    std::string end = client_query(
        primary, DbKind::Postgresql, "postgres",
        "WITH p AS (SELECT pg_current_wal_insert_lsn() AS lsn, "
        "(SELECT setting::numeric FROM pg_settings WHERE name = 'wal_segment_size') AS segment, "
        "(SELECT setting::numeric FROM pg_settings WHERE name = 'wal_block_size') AS page) "
        "SELECT CASE WHEN (lsn - '0/0') % segment = 40 THEN lsn - 40 "
        "WHEN (lsn - '0/0') % page = 24 THEN lsn - 24 ELSE lsn END FROM p;");
    while (!end.empty() && end.back() == '\n') {
        end.pop_back();
    }
    // The position is pasted into the probe's SQL later, so anything but hexadecimal digits and a
    // slash is refused here.
    if (end.empty() || end.find_first_not_of("0123456789ABCDEF/") != std::string::npos) {
        throw std::runtime_error("the primary reports no WAL position: " + end);
    }
    return end;
}

void wait_for_replay(const TestServers* primary, const TestServers& standby,
                     std::chrono::milliseconds timeout) {
    // The clock starts before the primary is asked, so that query uses up part of the timeout.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Read before anything is asked of the standby.
    const std::string target = wal_end(primary);
    // The first column is the verdict and the second the position reached, for the error message.
    // pg_last_wal_replay_lsn() can be NULL, and coalesce turns that into "not yet".
    const std::string probe = fmt::format(
        "SELECT coalesce(pg_last_wal_replay_lsn() >= '{}'::pg_lsn, false), "
        "pg_last_wal_replay_lsn();",
        target);
    for (;;) {
        const std::string answer = client_query(&standby, DbKind::Postgresql, "postgres", probe);
        if (answer.starts_with("t\t")) {
            return;
        }
        // Checked after the probe, so even a zero timeout asks the standby once.
        if (std::chrono::steady_clock::now() >= deadline) {
            throw std::runtime_error(
                fmt::format("the standby has not replayed the primary's WAL up to {} within {} ms "
                            "(replayed up to {})",
                            target, timeout.count(), answer.substr(answer.find('\t') + 1)));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::string standby_query(const std::string& database, std::string_view sql) {
    const TestServers standby = standby_servers();
    return client_query(&standby, DbKind::Postgresql, database, sql);
}

// Keeps the primary's configuration and changes only where it connects. The database name stays
// the same because the standby replays the primary's WAL and so holds the same databases.
core::Config standby_config(const TestDatabase& primary) {
    if (primary.kind() != DbKind::Postgresql) {
        throw std::invalid_argument("only a PostgreSQL database has a standby");
    }
    const TestClusters& c = clusters_or_throw();
    core::Config config = primary.config();
    config.connect_string = fmt::format("{}:{}@{}:{}/{}", c.test_user, c.test_password,
                                        c.pg_standby_host, c.pg_standby_port, primary.name());
    return config;
}

GaleraDatabase::GaleraDatabase() {
    static std::atomic<unsigned> counter{0};
    // The process ID keeps test processes running side by side apart, and the counter separates
    // databases within one process: kg_4711_0, then kg_4711_1.
    name_ = fmt::format("kg_{}_{}", ::getpid(), counter++);
    const TestServers node1 = galera_node_servers(1);
    client_query(&node1, DbKind::Mysql, "", fmt::format("CREATE DATABASE {};", name_));
    // Another node applies the CREATE a moment later, and a client that names the database
    // there before would be refused with "Unknown database": a read with wsrep_sync_wait waits
    // until the node has applied what the cluster committed before it.
    for (int n = 2; n <= 3; ++n) {
        const TestServers node = galera_node_servers(n);
        client_query(&node, DbKind::Mysql, "",
                     fmt::format("SET SESSION wsrep_sync_wait = 1;\nSELECT COUNT(*) FROM "
                                 "information_schema.SCHEMATA WHERE SCHEMA_NAME = '{}';",
                                 name_));
    }
}

GaleraDatabase::~GaleraDatabase() {
    // An exception leaving a destructor would end the whole test program, so a failed drop is
    // recorded as a test failure instead.
    try {
        const TestServers node1 = galera_node_servers(1);
        // The lock timeout makes the drop fail after 30 seconds if a session still holds a lock on
        // a table there, rather than hang the run. IF EXISTS allows for a test that has dropped
        // the database itself.
        client_query(
            &node1, DbKind::Mysql, "",
            fmt::format("SET SESSION lock_wait_timeout = 30; DROP DATABASE IF EXISTS {};", name_));
    } catch (const std::exception& e) {
        ADD_FAILURE() << "cannot drop the Galera test database " << name_ << ": " << e.what();
    }
}

int GaleraDatabase::nodes() const {
    return static_cast<int>(clusters_or_throw().galera.size());
}

core::Config GaleraDatabase::config_for_node(int n) const {
    const TestClusters& c = clusters_or_throw();
    core::Config config;
    config.db_type = DbKind::Mysql;
    config.connect_string = fmt::format("{}:{}@{}:{}/{}", c.test_user, c.test_password,
                                        c.galera_host, c.node(n).port, name_);
    config.db_name = name_;
    return config;
}

// The database is created over the direct connection, and only the copied configuration is pointed
// at the pooler. config_ is initialised from direct_, so direct_ must stay declared before it in
// the class.
PooledDatabase::PooledDatabase(PoolMode mode)
    : mode_(mode), direct_(DbKind::Postgresql), config_(direct_.config()) {
    const TestClusters& c = clusters_or_throw();
    config_.connect_string = fmt::format("{}:{}@{}:{}/{}", c.test_user, c.test_password,
                                         c.pgbouncer_host, c.pooler(mode).port, direct_.name());
}

std::string PooledDatabase::pooled_query(std::string_view sql) const {
    const TestServers pooler = pooler_servers(mode_);
    return client_query(&pooler, DbKind::Postgresql, name(), sql);
}

}  // namespace kelstats::test
