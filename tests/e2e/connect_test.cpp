// Reaching the configured database, as an operator meets it: the error report when it cannot
// be reached, with no password anywhere, the local-socket way in for MySQL, and a list of
// hosts whose first one refuses.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "core/fd.hpp"

#include "e2e/sandbox.hpp"
#include "support/db_servers.hpp"
#include "support/schema_queries.hpp"

namespace kelstats::test {
namespace {

using core::DbKind;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// What stderr must begin with when connecting fails; the text of the driver or of SQLite follows.
// Some tests here look for its absence, to tell a failed connection from a failure later in the
// run.
constexpr std::string_view kConnectFailure =
    "Error: Failed to connect to database\n\nCaused by:\n    Database error: ";

// Runs its tests once for MySQL and once for PostgreSQL. `servers()` dereferences the result of
// `test_servers()` and relies on the requirement in SetUp having been met first.
class ServerConnect : public ::testing::TestWithParam<DbKind> {
  protected:
    void SetUp() override { KELSTATS_REQUIRE_SERVER(GetParam()); }
    const TestServers& servers() const { return *test_servers(); }
    std::string port() const {
        // Everything but MySQL gets the PostgreSQL port, which holds because the suite is
        // instantiated with these two kinds.
        return std::to_string(GetParam() == DbKind::Mysql ? servers().mysql_port
                                                          : servers().pg_port);
    }
    std::string db_type() const { return db_type_text(GetParam()); }
};

TEST_P(ServerConnect, UnreachableDatabaseIsReportedWithoutThePassword) {
    const std::string password = "Sup3rSecretPw";
    // Three ways to fail: a refused login, the same login with no database name, and a port that
    // is not a number, where the string itself is at fault. The password stands in each of them,
    // so an error text that quotes its connect string would be caught.
    const std::vector<std::string> connect_strings = {
        "kelstats_test:" + password + "@127.0.0.1:" + port() + "/kelstats2",  // wrong password
        "kelstats_test:" + password + "@127.0.0.1:" + port() + "/",  // no such database either
        "kelstats_test:" + password + "@127.0.0.1:notaport/kelstats2",
    };
    for (const std::string& cs : connect_strings) {
        Sandbox sandbox;
        sandbox.write_config("db_type=" + db_type() + "\nconnect_string=" + cs + "\n");
        // The most detailed log level, so that the search for the password also covers what is
        // logged on the way to the failure.
        const RunResult r = sandbox.run({}, {.env = {"KELSTATS_LOG=trace"}});
        EXPECT_EQ(r.status, 1) << cs;
        EXPECT_THAT(r.err, StartsWith(std::string(kConnectFailure))) << cs;
        EXPECT_THAT(r.out + r.err, Not(HasSubstr(password))) << cs;
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, ServerConnect,
                         ::testing::Values(DbKind::Mysql, DbKind::Postgresql),
                         [](const auto& info) {
                             // The name becomes part of the test's name, where GoogleTest accepts
                             // letters, digits and underscores and wants no duplicates.
                             return std::string(core::db_kind_name(info.param));
                         });

// The same login is tried twice, with the socket in a directory as the server has it and then
// through one that its group may write to. The second run must fail, which also shows that the
// first did not get in over TCP, as both use the same host, port and database.
TEST(MysqlSocket, LoginRefusedOverTcpGetsInThroughTheTrustedSocket) {
    KELSTATS_REQUIRE_SERVER(DbKind::Mysql);
    const TestServers& s = *test_servers();
    TestDatabase database(DbKind::Mysql);
    Sandbox sandbox;
    // The server's socket directory stands where the tool looks for a local server; the second
    // place is hidden so that only this server can answer.
    sandbox.bind(s.mysql_socket_dir, "/var/lib/mysql");
    TempDir empty;
    sandbox.bind(empty.path(), "/run/mysqld");
    sandbox.write_config("db_type=mysql\nconnect_string=" + s.sock_user + ":" + s.sock_password +
                         "@localhost:" + std::to_string(s.mysql_port) + "/" + database.name() +
                         "\n");
    const RunResult r = sandbox.run({}, {.env = {"KELSTATS_LOG=trace"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("INFO Database setup complete."));
    // The password must stay out of the log of a successful run too, here at trace level.
    EXPECT_THAT(r.out + r.err, Not(HasSubstr(s.sock_password)));
    // Read through the server's own admin access, this shows that the run worked on this database
    // and not on some other server that answered.
    EXPECT_EQ(database.admin_query("SELECT version_num FROM alembic_version;"), "54d3ae3043dd\n");

    // The same login with the socket directory open to its group is not trusted.
    Sandbox untrusted;
    TempDir group_writable;
    // Mode 0775 lets the group write to the directory, so someone other than the owner could put
    // another socket there.
    std::filesystem::permissions(group_writable.path(), std::filesystem::perms(0775));
    // The link leads to the live socket, so a server would answer here: the refusal cannot come
    // from a missing socket.
    std::filesystem::create_symlink(s.mysql_socket, group_writable / "mysql.sock");
    untrusted.bind(group_writable.path(), "/var/lib/mysql");
    untrusted.bind(empty.path(), "/run/mysqld");
    untrusted.write_config("db_type=mysql\nconnect_string=" + s.sock_user + ":" + s.sock_password +
                           "@localhost:" + std::to_string(s.mysql_port) + "/" + database.name() +
                           "\n");
    const RunResult refused = untrusted.run({});
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.err, StartsWith(std::string(kConnectFailure)));
}

// A loopback port that refuses connections while this lives: bound, so that nothing else takes
// it, but not listening.
class RefusingPort {
  public:
    // The address is bound with port 0, which makes the kernel choose a free port; getsockname
    // then reads back which one. `size` goes in as the room available and comes out as the length
    // used. On failure the test is marked as failed and `port_` stays 0.
    RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (!fd_ || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            ADD_FAILURE() << "cannot bind a loopback port: " << std::strerror(errno);
            return;
        }
        port_ = ntohs(address.sin_port);
    }
    int port() const { return port_; }

    // Whether a connection to it is refused, as the test relies on.
    bool refuses() const {
        // A fresh socket, closed on return, so the probe leaves nothing behind. Just ECONNREFUSED
        // counts: a timeout or an unreachable network would not show what the host list test
        // needs.
        const core::Fd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port_));
        return probe &&
               ::connect(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
               errno == ECONNREFUSED;
    }

  private:
    // Held open for the life of the object, since closing it would free the port for another
    // program, which might then listen on it.
    core::Fd fd_;
    int port_ = 0;
};

// MariaDB Connector/C takes a comma-separated list of hosts and tries them in turn: a first
// host that refuses is passed over for the next, which the database is built on.
TEST(MysqlHostList, AFirstHostThatRefusesIsPassedOverForTheNext) {
    KELSTATS_REQUIRE_SERVER(DbKind::Mysql);
    const TestServers& s = *test_servers();
    TestDatabase database(DbKind::Mysql);
    // Lives until the end of the test, so the port is still reserved while the tool tries it.
    const RefusingPort refusing;
    // Checked beforehand, because a port that accepted or silently dropped connections would make
    // the run below prove something else.
    ASSERT_TRUE(refusing.refuses()) << "port " << refusing.port();
    Sandbox sandbox;
    sandbox.write_config(
        fmt::format("db_type=mysql\nconnect_string={}:{}@127.0.0.1:{},127.0.0.1:{}/{}\n",
                    s.test_user, s.test_password, refusing.port(), s.mysql_port, database.name()));
    const RunResult r = sandbox.run({});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("INFO Database setup complete."));
    // The full list of tables, so that a half-built schema fails as well as a missing one.
    EXPECT_EQ(database.admin_query(tables_sql(DbKind::Mysql)),
              "alembic_version\nkel_stats2_bursting_events\nkel_stats2_history\n"
              "kel_stats2_history_gov\nkel_stats2_history_x60\nkel_stats2_incident\n"
              "kel_stats2_servers\nkel_stats2_user\n");
    EXPECT_EQ(database.admin_query("SELECT version_num FROM alembic_version;"), "54d3ae3043dd\n");
}

TEST(SqliteConnect, MissingDirectoryFailsWithSqlitesText) {
    Sandbox sandbox;
    sandbox.write_config("sqlite_db_path=/var/kel/missing/kelstats2.db\n");
    const RunResult r = sandbox.run({});
    EXPECT_EQ(r.status, 1);
    // Compared as a whole, so nothing else may appear on stderr. SQLite creates a missing database
    // file but not the directory it belongs in, hence this text.
    EXPECT_EQ(r.err, std::string(kConnectFailure) + "unable to open database file\n");
}

TEST(SqliteConnect, ReadOnlyDatabaseOpens) {
    Sandbox sandbox;
    sandbox.expect_warnings({kConfigNotFound});  // the defaults' database, unconfigured
    const std::string db = (sandbox.var_kel_dir() / "kelstats2.db").string();
    // The file has to exist before /var/kel becomes read-only, since it could not be created
    // afterwards. Creating a table makes sqlite3 really write it.
    ASSERT_EQ(
        run_program({"sqlite3", db, "CREATE TABLE t (a INTEGER);"}, {"PATH=/usr/bin:/bin"}).status,
        0);
    sandbox.set_read_only("/var/kel", true);
    const RunResult r = sandbox.run({}, {.env = {"KELSTATS_LOG=debug"}});
    // The exit status is not examined: the subject is opening the database, and the schema work
    // that follows needs to write.
    EXPECT_THAT(r.err, Not(HasSubstr("Failed to connect to database"))) << r.err;
    EXPECT_THAT(r.out, HasSubstr("DEBUG SQLite PRAGMA optimize"));
    EXPECT_THAT(r.out, Not(HasSubstr("WARN Failed to set SQLite PRAGMA")));
}

// Another program in the middle of a write transaction on the database.
class LockHolder {
  public:
    // Starts sqlite3 with its standard input and output on two pipes, sends it the transaction and
    // returns after its answer has been read, so that the caller's next step meets the lock.
    // Close-on-exec keeps the parent's pipe ends out of the child, which would otherwise hold its
    // own input open and never see it end; the dup2 actions give it descriptors 0 and 1 without
    // that flag.
    explicit LockHolder(const std::string& db) {
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe");
        }
        input_.reset(in[1]);
        core::Fd child_in(in[0]);
        core::Fd child_out(out[1]);
        output_.reset(out[0]);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, child_in.get(), 0);
        posix_spawn_file_actions_adddup2(&actions, child_out.get(), 1);
        // posix_spawn takes an array of non-const char pointers, hence the writable copies of the
        // path and the program name.
        std::string path = db;
        char name[] = "sqlite3";
        char* argv[] = {name, path.data(), nullptr};
        char* envp[] = {nullptr};
        if (::posix_spawn(&pid_, "/usr/bin/sqlite3", &actions, nullptr, argv, envp) != 0) {
            throw std::runtime_error("cannot start sqlite3");
        }
        posix_spawn_file_actions_destroy(&actions);
        // sqlite3 executes its input in order, so the row from the SELECT can appear only after
        // BEGIN EXCLUSIVE has been executed.
        const std::string_view take = "BEGIN EXCLUSIVE;\nSELECT 'locked';\n";
        if (::write(input_.get(), take.data(), take.size()) != static_cast<ssize_t>(take.size())) {
            throw std::runtime_error("cannot talk to sqlite3");
        }
        std::string seen;
        char buffer[64];
        ssize_t n = 0;
        while (seen.find("locked") == std::string::npos &&
               (n = ::read(output_.get(), buffer, sizeof buffer)) > 0) {
            // A pipe may deliver the word in pieces, so the search runs over everything read so
            // far and not over the last buffer.
            seen.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ~LockHolder() {
        // Must come before waitpid: sqlite3 goes on waiting for input while the pipe is open, and
        // the wait would not end.
        input_.reset();  // end of input: the transaction is rolled back and sqlite3 exits
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }

  private:
    core::Fd input_;
    core::Fd output_;
    pid_t pid_ = -1;
};

TEST(SqliteConnect, LockedDatabaseStillOpensWithItsPragmasSkipped) {
    Sandbox sandbox;
    sandbox.expect_warnings({kConfigNotFound});  // the defaults' database, unconfigured
    const std::string db = (sandbox.var_kel_dir() / "kelstats2.db").string();
    ASSERT_EQ(
        run_program({"sqlite3", db, "CREATE TABLE t (a INTEGER);"}, {"PATH=/usr/bin:/bin"}).status,
        0);
    // Declared after the sandbox and so destroyed before it: sqlite3 has ended by the time the
    // sandbox is taken down.
    LockHolder lock(db);
    const RunResult r = sandbox.run({}, {.env = {"KELSTATS_LOG=debug"}});
    EXPECT_THAT(r.err, Not(HasSubstr("Failed to connect to database"))) << r.err;
    EXPECT_THAT(r.out, HasSubstr("DEBUG SQLite PRAGMA journal_mode skipped (database is locked)"));
    EXPECT_THAT(r.out, HasSubstr("DEBUG SQLite PRAGMA temp_store set successfully"));
    EXPECT_THAT(r.out, Not(HasSubstr("WARN Failed to set SQLite PRAGMA")));
}

}  // namespace
}  // namespace kelstats::test
