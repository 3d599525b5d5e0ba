// A database server killed in the middle of the governor history conversion: the run that
// loses it, what the operator finds once the server is back (or its standby has taken over),
// and what running the tool again makes of it. Each test starts servers of its own and kills
// one of them, so that the suite's shared servers never see a crash.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "db/migrations/catalogue.hpp"
#include "db/migrations/old_schema.hpp"
#include "e2e/old_database.hpp"
#include "e2e/sandbox.hpp"
#include "support/db_servers.hpp"
#include "support/processes.hpp"
#include "support/schema_queries.hpp"
#include "support/temp_dir.hpp"

namespace kelstats::test {
namespace {

using core::DbKind;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::string_view kScripts = KELSTATS_SERVER_SCRIPTS;
constexpr std::string_view kSetAside = "kel_stats2_history_gov_48efb1674139";
constexpr std::string_view kProgress = "INFO history_gov migration (15fed017ca0b) progress";

// The old table: kRows rows spread evenly over kUsers user names, of which "user0" has no uid
// anywhere. The tool reads pages of kPage rows.
constexpr std::int64_t kRows = 500000;
constexpr std::int64_t kUsers = 5;
constexpr std::int64_t kPage = 100000;
constexpr std::int64_t kSkippedPerPage = kPage / kUsers;
constexpr std::int64_t kCopiedPerPage = kPage - kSkippedPerPage;
constexpr std::int64_t kCopyable = kRows - kRows / kUsers;

const std::vector<std::string> kScriptEnv = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};

// Runs one of the server scripts; throws std::runtime_error when it fails.
void script(std::vector<std::string> argv) {
    argv[0] = fmt::format("{}/{}", kScripts, argv[0]);
    const ProgramResult r = run_program(argv, kScriptEnv, {}, 240);
    if (r.status != 0) {
        throw std::runtime_error(
            fmt::format("{} exited {}: {}{}", argv[0], r.status, r.out, r.err));
    }
}

// Counts the rows of the new governor table that are faithful copies of an old row: old row i
// has ts i, user name "user<i % kUsers>" and the same values throughout. With ts unique in the
// old table and the new table's key holding ts, all of them when no row was made up or copied
// twice.
std::string faithful_copies_sql() {
    return fmt::format(
        "SELECT COUNT(*) FROM kel_stats2_history_gov WHERE server_id = 'srv-old' AND ts "
        "BETWEEN 1 AND {0} AND ts % {1} <> 0 AND uid = 5000 + ts % {1} AND sum_cpu = 1.5 AND "
        "sum_write = 2 AND sum_read = 3 AND limit_cpu_on_period_end = 4 AND "
        "limit_read_on_period_end IS NULL AND limit_write_on_period_end IS NULL AND "
        "cause_of_restrict = 1;",
        kRows, kUsers);
}

// The server dies at once, the way an out-of-memory kill or a crash takes it: the process
// and, for PostgreSQL, every backend it forked, which would otherwise go on serving the tool
// for a while.
void kill_server(pid_t pid) {
    const std::vector<pid_t> children = children_of(pid);
    ::kill(pid, SIGKILL);
    for (const pid_t child : children) {
        ::kill(child, SIGKILL);
    }
}

// A PostgreSQL and a MariaDB of this test's own, stopped whatever way the test ends; should
// the test program itself die, start-test-servers' watcher stops them.
class PrivateServers {
  public:
    PrivateServers() : env_file_((dir_ / "servers.env").string()) {
        script({"start-test-servers", "--stop-with-parent", env_file_});
        reload();
    }
    PrivateServers(const PrivateServers&) = delete;
    PrivateServers& operator=(const PrivateServers&) = delete;
    ~PrivateServers() {
        try {
            script({"stop-test-servers", env_file_});
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }

    pid_t pid(DbKind kind) const {
        return kind == DbKind::Mysql ? servers_.mysql_pid : servers_.pg_pid;
    }
    const TestServers& servers() const { return servers_; }
    const std::string& env_file() const { return env_file_; }

    // The same server again on the same data directory and port.
    void restart(DbKind kind) {
        script({"restart-test-server", env_file_, kind == DbKind::Mysql ? "mysql" : "pg"});
        reload();
    }

    std::string connect_string(DbKind kind, const std::string& database) const {
        const bool mysql = kind == DbKind::Mysql;
        return fmt::format("{}:{}@{}:{}/{}", servers_.test_user, servers_.test_password,
                           mysql ? servers_.mysql_host : servers_.pg_host,
                           mysql ? servers_.mysql_port : servers_.pg_port, database);
    }

    // Runs `sql` through the back end's own client as the test role, in `database` (none
    // when empty); one line per row, columns separated by tabs.
    std::string query(DbKind kind, const std::string& database, std::string_view sql) const {
        const bool postgres_default = database.empty() && kind == DbKind::Postgresql;
        return client_query(&servers_, kind, postgres_default ? "postgres" : database, sql);
    }

  private:
    void reload() {
        const auto read = read_test_servers(env_file_);
        if (!read) {
            throw std::runtime_error("incomplete env file " + env_file_);
        }
        servers_ = *read;
    }

    TempDir dir_;
    std::string env_file_;
    TestServers servers_;
};

std::int64_t number(const std::string& text) {
    return std::stoll(text);
}

class ServerKilled : public ::testing::TestWithParam<DbKind> {
  protected:
    void SetUp() override {
        KELSTATS_REQUIRE_AVAILABLE(
            unless_root("needs root for private mount namespaces and the test servers"));
    }
};

TEST_P(ServerKilled, MidConversionTheRunFailsAndTheRerunFinishesIt) {
    const DbKind kind = GetParam();
    PrivateServers servers;
    const std::string db = "kt_kill";
    servers.query(kind, "", fmt::format("CREATE DATABASE {};", db));
    if (kind == DbKind::Postgresql) {
        // The test servers acknowledge commits before they reach the log, so a kill could
        // take back what the tool was told had been committed; a real server does not.
        servers.query(kind, "", fmt::format("ALTER DATABASE {} SET synchronous_commit = on;", db));
    }
    servers.query(kind, db, old_database_sql(kind, {kRows, kUsers}));
    const auto query = [&](const std::string& sql) { return servers.query(kind, db, sql); };
    const auto count = [&](std::string_view table) {
        return number(query(fmt::format("SELECT COUNT(*) FROM {};", table)));
    };
    const auto faithful_copies = [&] { return number(query(faithful_copies_sql())); };
    const auto revision = [&] { return query("SELECT version_num FROM alembic_version;"); };

    Sandbox sandbox;
    sandbox.expect_warnings({kUser0HasNoUid});
    sandbox.write_config(fmt::format("db_type={}\nconnect_string={}\n", db_type_text(kind),
                                     servers.connect_string(kind, db)));
    const pid_t server = servers.pid(kind);
    bool killed = false;
    const RunResult run =
        sandbox.run({}, {.env = {"KELSTATS_LOG=info"},
                         .timeout = std::chrono::seconds(180),
                         .on_output = [&](std::string_view out) {
                             if (!killed && out.find(kProgress) != std::string_view::npos) {
                                 kill_server(server);
                                 killed = true;
                             }
                         }});
    ASSERT_TRUE(killed) << "no progress record before the run ended:\n" << run.out << run.err;
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, StartsWith("Error: Failed to reconcile schema\n\nCaused by:\n    "
                                    "Database error: "));
    EXPECT_THAT(run.out, HasSubstr(fmt::format("{} copied={} skipped={} total={} done_percent=",
                                               kProgress, kCopiedPerPage, kSkippedPerPage, kRows)));
    EXPECT_THAT(run.out, Not(HasSubstr("complete")));

    servers.restart(kind);
    // The revision was never recorded; the old rows are all in the set-aside table, and the
    // new table holds the pages committed before the kill, whole.
    EXPECT_EQ(revision(), "48efb1674139\n");
    EXPECT_EQ(count(kSetAside), kRows);
    const std::int64_t copied = count("kel_stats2_history_gov");
    EXPECT_GE(copied, kCopiedPerPage);
    EXPECT_LT(copied, kCopyable);
    EXPECT_EQ(copied % kCopiedPerPage, 0) << copied;
    EXPECT_EQ(faithful_copies(), copied);
    fmt::print("governor history after the kill: {} rows converted, all {} in {}\n", copied, kRows,
               kSetAside);

    // The next run finishes the conversion: every copyable row exactly once, the set-aside
    // table gone, the revision recorded.
    const RunResult again = sandbox.run({}, {.env = {"KELSTATS_LOG=info"}});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_THAT(again.out, HasSubstr("INFO history_gov migration (15fed017ca0b) was interrupted; "
                                     "finishing it table=kel_stats2_history_gov_48efb1674139\n"));
    EXPECT_THAT(again.out, HasSubstr(fmt::format(
                               "INFO history_gov migration (15fed017ca0b) complete copied={} "
                               "already_converted={} skipped={}\n",
                               kCopyable - copied, copied, kRows - kCopyable)));
    EXPECT_EQ(revision(), std::string(db::migrations::HEAD_REVISION) + "\n");
    const RunResult valid = sandbox.run({"--validate"});
    EXPECT_EQ(valid.status, 0) << valid.err;
    EXPECT_THAT(valid.out, HasSubstr("INFO Database structure is valid."));
    EXPECT_EQ(count("kel_stats2_history_gov"), kCopyable);
    EXPECT_EQ(faithful_copies(), kCopyable);
    EXPECT_THAT(query(std::string(tables_sql(kind))), Not(HasSubstr(kSetAside)));
    EXPECT_THAT(query(std::string(tables_sql(kind))), Not(HasSubstr("_resume")));
}

INSTANTIATE_TEST_SUITE_P(Servers, ServerKilled,
                         ::testing::Values(DbKind::Mysql, DbKind::Postgresql),
                         [](const auto& info) {
                             return std::string(core::db_kind_name(info.param));
                         });

// A streaming standby of a PrivateServers' PostgreSQL, which its primary commits to
// synchronously, stopped whatever way the test ends (by a watcher should the test program
// die).
class PrivateStandby {
  public:
    explicit PrivateStandby(const PrivateServers& primary)
        : env_file_((dir_ / "standby.env").string()), servers_(primary.servers()) {
        script({"start-pg-standby", "--stop-with-parent", primary.env_file(), env_file_});
        std::ifstream in(env_file_);
        for (std::string line; std::getline(in, line);) {
            const std::size_t eq = line.find('=');
            const std::string key = line.substr(0, eq);
            const std::string value = eq == std::string::npos ? "" : line.substr(eq + 1);
            if (key == "PG_PORT") {
                servers_.pg_port = std::stoi(value);
            } else if (key == "PG_PID") {
                servers_.pg_pid = std::stoi(value);
            } else if (key == "PG_DATA") {
                servers_.pg_data = value;
            } else if (key == "PG_SOCKET_DIR") {
                servers_.pg_socket_dir = value;
            }
        }
        if (servers_.pg_port == primary.servers().pg_port) {
            throw std::runtime_error("no standby port in " + env_file_);
        }
    }
    PrivateStandby(const PrivateStandby&) = delete;
    PrivateStandby& operator=(const PrivateStandby&) = delete;
    ~PrivateStandby() {
        try {
            script({"stop-test-servers", env_file_});
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }

    int port() const { return servers_.pg_port; }

    // Ends its recovery: from now on it takes writes.
    void promote() const {
        TestServers superuser = servers_;
        superuser.test_user = servers_.pg_superuser;
        superuser.test_password = servers_.pg_superuser_password;
        const std::string promoted = client_query(&superuser, DbKind::Postgresql, "postgres",
                                                  "SELECT pg_promote(true, 120);");
        if (promoted != "t\n") {
            throw std::runtime_error("the standby was not promoted: " + promoted);
        }
    }

    std::string query(const std::string& database, std::string_view sql) const {
        return client_query(&servers_, DbKind::Postgresql, database, sql);
    }

  private:
    TempDir dir_;
    std::string env_file_;
    TestServers servers_;  // the primary's, with the standby as the PostgreSQL
};

// The primary killed in the middle of the conversion and its standby promoted, as a cluster
// manager fails over: the tool reaches whichever is writable through one address that names
// both (the standby first, so that it must pass over a read-only server), and the run after
// the failover finishes the conversion on the promoted standby from where the primary left it.
TEST(Failover, PrimaryKilledMidConversionTheRerunThroughBothHostsFinishesOnThePromotedStandby) {
    KELSTATS_REQUIRE_AVAILABLE(
        unless_root("needs root for private mount namespaces and the test servers"));
    const DbKind kind = DbKind::Postgresql;
    PrivateServers servers;
    const std::string db = "kt_failover";
    servers.query(kind, "", fmt::format("CREATE DATABASE {};", db));
    PrivateStandby standby(servers);
    servers.query(kind, db, old_database_sql(kind, {kRows, kUsers}));
    const TestServers& s = servers.servers();

    Sandbox sandbox;
    sandbox.expect_warnings({kUser0HasNoUid});
    sandbox.write_config(
        fmt::format("db_type=postgresql\nconnect_string={}:{}@127.0.0.1:{},127.0.0.1:{}/"
                    "{}?target_session_attrs=read-write\n",
                    s.test_user, s.test_password, standby.port(), s.pg_port, db));
    bool killed = false;
    const RunResult run =
        sandbox.run({}, {.env = {"KELSTATS_LOG=info"},
                         .timeout = std::chrono::seconds(300),
                         .on_output = [&](std::string_view out) {
                             if (!killed && out.find(kProgress) != std::string_view::npos) {
                                 kill_server(s.pg_pid);
                                 killed = true;
                             }
                         }});
    ASSERT_TRUE(killed) << "no progress record before the run ended:\n" << run.out << run.err;
    // Nothing writable was left until the promotion.
    EXPECT_NE(run.status, 0) << run.out << run.err;

    standby.promote();
    const auto query = [&](const std::string& sql) { return standby.query(db, sql); };
    const auto count = [&](std::string_view table) {
        return number(query(fmt::format("SELECT COUNT(*) FROM {};", table)));
    };
    // The standby holds what the primary had committed: the conversion part done, the old rows
    // set aside, the old revision.
    EXPECT_EQ(query("SELECT version_num FROM alembic_version;"), "48efb1674139\n");
    EXPECT_EQ(count(kSetAside), kRows);
    const std::int64_t copied = count("kel_stats2_history_gov");
    EXPECT_GE(copied, kCopiedPerPage);
    EXPECT_LT(copied, kCopyable);
    EXPECT_EQ(number(query(faithful_copies_sql())), copied);
    fmt::print(
        "the promoted standby: {} governor rows converted, all {} in {}; the run that lost "
        "the primary exited {}: {}",
        copied, kRows, kSetAside, run.status, run.err);

    const RunResult again =
        sandbox.run({}, {.env = {"KELSTATS_LOG=info"}, .timeout = std::chrono::seconds(300)});
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_THAT(again.out, HasSubstr("INFO history_gov migration (15fed017ca0b) was interrupted; "
                                     "finishing it table=kel_stats2_history_gov_48efb1674139\n"));
    EXPECT_THAT(again.out, HasSubstr(fmt::format(
                               "INFO history_gov migration (15fed017ca0b) complete copied={} "
                               "already_converted={} skipped={}\n",
                               kCopyable - copied, copied, kRows - kCopyable)));
    EXPECT_EQ(query("SELECT version_num FROM alembic_version;"),
              std::string(db::migrations::HEAD_REVISION) + "\n");
    EXPECT_EQ(count("kel_stats2_history_gov"), kCopyable);
    EXPECT_EQ(number(query(faithful_copies_sql())), kCopyable);
    EXPECT_THAT(query(std::string(tables_sql(kind))), Not(HasSubstr(kSetAside)));
    const RunResult valid = sandbox.run({"--validate"});
    EXPECT_EQ(valid.status, 0) << valid.out << valid.err;
    EXPECT_THAT(valid.out, HasSubstr("INFO Database structure is valid."));
}

}  // namespace
}  // namespace kelstats::test
