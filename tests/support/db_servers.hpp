// The PostgreSQL and MariaDB servers that tests/servers/start-test-servers starts for a ctest
// run (and a second pair with few connection slots for the herd tests), and a throwaway
// database on one of them (or a throwaway SQLite file) for one test.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "support/temp_dir.hpp"

namespace kelstats::test {

// What start-test-servers wrote into its env file.
struct TestServers {
    std::string root;  // the servers' temporary directory
    std::string pg_bin_dir;
    std::string pg_host;
    int pg_port = 0;
    std::string pg_socket_dir;
    std::string pg_data;
    pid_t pg_pid = 0;
    std::string pg_superuser;
    std::string pg_superuser_password;
    std::string mysql_host;
    int mysql_port = 0;
    std::string mysql_socket;  // ".../mysql.sock", alone in mysql_socket_dir
    std::string mysql_socket_dir;
    std::string mysql_data;
    pid_t mysql_pid = 0;
    std::string test_user;  // may create and drop databases on both servers
    std::string test_password;
    std::string sock_user;  // MariaDB only, and only through the socket
    std::string sock_password;
    int max_connections = 0;  // each server's connection limit; 0 when the file does not say
    // Servers that take TCP connections with TLS only: the certificate authority that signed
    // their certificates, and one that did not. Empty for the others.
    std::string tls_ca;
    std::string tls_other_ca;
};

// The servers of this run, read once from the env file named by the environment variable
// KELSTATS_TEST_SERVERS_ENV, else from the build's own; nullptr when there is no complete one.
const TestServers* test_servers();

// What the env file at `path` says, read afresh; nullopt when it is missing or incomplete.
std::optional<TestServers> read_test_servers(const std::string& path);

// The second pair, started with few connection slots (start-test-servers --max-connections)
// for the tests of many runs at once, read once from the env file named by the environment
// variable KELSTATS_HERD_SERVERS_ENV, else from the build's own; nullptr when there is none.
const TestServers* herd_servers();

// A third pair that takes connections over TCP with TLS only (start-test-servers --tls), read
// once from the env file named by KELSTATS_TLS_SERVERS_ENV, else from the build's own; nullptr
// when there is none.
const TestServers* tls_servers();

// Runs `sql` through the kind's command-line client (sqlite3, mariadb, psql) as the test role
// of `servers` (nullptr: this run's) and returns what it printed: one line per row, columns
// separated by tabs, no headers. `target` is the SQLite file, or the database to connect to
// (empty: none, on MariaDB). Throws std::runtime_error with the client's stderr on failure.
std::string client_query(const TestServers* servers, core::DbKind kind, const std::string& target,
                         std::string_view sql);

// The configuration file's db_type for `kind`: "sqlite", "mysql" or "postgresql".
std::string db_type_text(core::DbKind kind);

// Why tests on `kind` cannot run here, or nullopt when they can (always for Sqlite); on the
// herd servers for the second.
std::optional<std::string> servers_unavailable(core::DbKind kind);
std::optional<std::string> herd_servers_unavailable(core::DbKind kind);
std::optional<std::string> tls_servers_unavailable(core::DbKind kind);

// CI set to anything but "", "0" or "false": a missing server is a failure there, not a
// reason to skip.
bool running_in_ci();

// Why a test cannot run when this program is not root (`what` it needs root for); nothing when
// it is. For KELSTATS_REQUIRE_AVAILABLE, so that under CI a test that would skip fails.
std::optional<std::string> unless_root(std::string_view what);

struct ProgramResult {
    int status;  // exit code, or 128 + signal number
    std::string out;
    std::string err;
};

// Runs `argv` directly (no shell; a bare argv[0] is looked up in the PATH given in `env`) with
// exactly the environment `env` and `input` on standard input. Throws std::runtime_error when
// it cannot be started or outlives `timeout_seconds` (it is then killed).
ProgramResult run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          std::string_view input = {}, int timeout_seconds = 120);

// A fresh, empty database for one test: on the server of `kind` of `servers` (nullptr: this
// run's shared ones), created as the test role and dropped again by the destructor; for Sqlite
// a not yet existing kelstats2.db in a temporary directory.
class TestDatabase {
  public:
    explicit TestDatabase(core::DbKind kind, const TestServers* servers = nullptr);
    TestDatabase(const TestDatabase&) = delete;
    TestDatabase& operator=(const TestDatabase&) = delete;
    ~TestDatabase();

    core::DbKind kind() const { return config_.db_type; }
    // db_type and, for the servers, connect_string "user:password@127.0.0.1:port/name"; for
    // Sqlite sqlite_db_path.
    const core::Config& config() const { return config_; }
    // "kt_<pid>_<n>" on the servers, the file path for Sqlite.
    std::string name() const { return name_; }

    // Runs `sql` in this database through the command-line client (psql, mariadb, sqlite3)
    // as the test role and returns what it printed: one line per row, columns separated by
    // tabs, no headers. Throws std::runtime_error with the client's stderr when it fails.
    std::string admin_query(std::string_view sql) const;

  private:
    const TestServers* servers_;
    std::optional<TempDir> sqlite_dir_;
    std::string name_;
    core::Config config_;
};

}  // namespace kelstats::test

// At the top of a test (or its SetUp) that needs what `why_not` (an optional reason) says is
// missing when it is: skips the test, or fails it under CI, where everything must be running.
#define KELSTATS_REQUIRE_AVAILABLE(why_not)                \
    do {                                                   \
        if (const auto kelstats_unavailable = (why_not)) { \
            if (::kelstats::test::running_in_ci()) {       \
                GTEST_FAIL() << *kelstats_unavailable;     \
            }                                              \
            GTEST_SKIP() << *kelstats_unavailable;         \
        }                                                  \
    } while (false)

// Needs the server of `kind`: the shared test servers, or the herd servers.
#define KELSTATS_REQUIRE_SERVER(kind) \
    KELSTATS_REQUIRE_AVAILABLE(::kelstats::test::servers_unavailable(kind))
#define KELSTATS_REQUIRE_HERD_SERVER(kind) \
    KELSTATS_REQUIRE_AVAILABLE(::kelstats::test::herd_servers_unavailable(kind))
#define KELSTATS_REQUIRE_TLS_SERVER(kind) \
    KELSTATS_REQUIRE_AVAILABLE(::kelstats::test::tls_servers_unavailable(kind))
