// The test servers and TestDatabase behave as the database tests rely on: each database is
// fresh, private to its test and gone afterwards, and the MariaDB accounts tell TCP from the
// socket.
#include "support/db_servers.hpp"

#include "db/address/connection_url.hpp"
#include "db/address/trusted_socket.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace kelstats::test {
namespace {

using core::DbKind;
using ::testing::AnyOf;
using ::testing::HasSubstr;

std::string table_count_sql(DbKind kind) {
    switch (kind) {
        case DbKind::Sqlite:
            return "SELECT count(*) FROM sqlite_master;";
        case DbKind::Mysql:
            return "SELECT COUNT(*) FROM information_schema.tables "
                   "WHERE table_schema = DATABASE();";
        case DbKind::Postgresql:
            return "SELECT count(*) FROM information_schema.tables "
                   "WHERE table_schema = 'public';";
    }
    return "";
}

// Whether the database `name` exists, asked through `other`, a database of the same kind.
bool database_exists(const TestDatabase& other, const std::string& name) {
    switch (other.kind()) {
        case DbKind::Sqlite:
            return std::filesystem::exists(name);
        case DbKind::Mysql:
            return other.admin_query(fmt::format("SELECT COUNT(*) FROM information_schema.schemata "
                                                 "WHERE schema_name = '{}';",
                                                 name)) == "1\n";
        case DbKind::Postgresql:
            return other.admin_query(fmt::format(
                       "SELECT count(*) FROM pg_database WHERE datname = '{}';", name)) == "1\n";
    }
    return false;
}

class SupportDatabase : public ::testing::TestWithParam<DbKind> {
  protected:
    void SetUp() override { KELSTATS_REQUIRE_SERVER(GetParam()); }
};

TEST_P(SupportDatabase, StartsEmptyAndIsWhatTheConfigNames) {
    const DbKind kind = GetParam();
    const TestDatabase db(kind);
    EXPECT_EQ(db.config().db_type, kind);
    if (kind == DbKind::Sqlite) {
        EXPECT_EQ(std::filesystem::path(db.name()).filename(), "kelstats2.db");
        EXPECT_FALSE(std::filesystem::exists(db.name()));
        EXPECT_EQ(db::connection_url(db.config()), "sqlite:" + db.name());
    } else {
        const TestServers& s = *test_servers();
        const bool mysql = kind == DbKind::Mysql;
        EXPECT_THAT(db.name(), ::testing::MatchesRegex(fmt::format("kt_{}_[0-9]+", ::getpid())));
        EXPECT_EQ(db::connection_url(db.config()),
                  fmt::format("{}://kelstats_test:{}@127.0.0.1:{}/{}", mysql ? "mysql" : "postgres",
                              s.test_password, mysql ? s.mysql_port : s.pg_port, db.name()));
        EXPECT_EQ(db.admin_query(mysql ? "SELECT DATABASE();" : "SELECT current_database();"),
                  db.name() + "\n");
    }
    EXPECT_EQ(db.admin_query(table_count_sql(kind)), "0\n");

    db.admin_query(
        "CREATE TABLE probe (id INTEGER PRIMARY KEY, label VARCHAR(32) NOT NULL);\n"
        "INSERT INTO probe (id, label) VALUES (7, 'seven'), (8, 'eight');");
    EXPECT_EQ(db.admin_query("SELECT id, label FROM probe ORDER BY id;"), "7\tseven\n8\teight\n");
    EXPECT_EQ(db.admin_query(table_count_sql(kind)), "1\n");
}

TEST_P(SupportDatabase, EachIsPrivateAndGoneAfterItsTest) {
    const DbKind kind = GetParam();
    const TestDatabase witness(kind);
    std::string first_name;
    {
        const TestDatabase first(kind);
        const TestDatabase second(kind);
        first_name = first.name();
        EXPECT_NE(first.name(), second.name());
        EXPECT_NE(db::connection_url(first.config()), db::connection_url(second.config()));

        first.admin_query("CREATE TABLE only_in_first (x INTEGER);");
        EXPECT_EQ(second.admin_query(table_count_sql(kind)), "0\n");
        EXPECT_TRUE(database_exists(witness, first_name));
    }
    EXPECT_FALSE(database_exists(witness, first_name));
}

TEST_P(SupportDatabase, AdminQueryThrowsWithTheClientsError) {
    const TestDatabase db(GetParam());
    try {
        db.admin_query("SELECT * FROM no_such_table;");
        ADD_FAILURE() << "a query on a missing table succeeded";
    } catch (const std::runtime_error& e) {
        // The client's own words (the statement itself is quoted in the message too).
        EXPECT_THAT(e.what(), AnyOf(HasSubstr("no such table"), HasSubstr("doesn't exist"),
                                    HasSubstr("does not exist")));
    }
    // Statements after the failing one do not run.
    EXPECT_THROW(db.admin_query("SELECT * FROM no_such_table; CREATE TABLE after_error (x INT);"),
                 std::runtime_error);
    EXPECT_EQ(db.admin_query(table_count_sql(GetParam())), "0\n");
}

INSTANTIATE_TEST_SUITE_P(AllKinds, SupportDatabase, ::testing::ValuesIn(core::ALL_DB_KINDS),
                         [](const ::testing::TestParamInfo<DbKind>& info) {
                             return std::string(core::db_kind_name(info.param));
                         });

// The socket-only account is what lets tests see the engine fall back from a refused TCP
// login to the local socket.
TEST(SupportMysqlAccounts, SockUserLogsInOverTheSocketOnly) {
    KELSTATS_REQUIRE_SERVER(DbKind::Mysql);
    const TestServers& s = *test_servers();
    const std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                          "MYSQL_PWD=" + s.sock_password};
    const std::vector<std::string> common = {"mariadb",
                                             "--no-defaults",
                                             "-N",
                                             "-B",
                                             "-u",
                                             s.sock_user,
                                             "-e",
                                             "SELECT CURRENT_USER()",
                                             "--connect-timeout=10"};

    std::vector<std::string> over_socket = common;
    over_socket.insert(over_socket.end(), {"--protocol=SOCKET", "--socket=" + s.mysql_socket});
    const ProgramResult socket_login = run_program(over_socket, env);
    EXPECT_EQ(socket_login.status, 0) << socket_login.err;
    EXPECT_EQ(socket_login.out, "kelstats_sock@localhost\n");

    std::vector<std::string> over_tcp = common;
    over_tcp.insert(over_tcp.end(),
                    {"--protocol=TCP", "-h", "127.0.0.1", "-P", std::to_string(s.mysql_port)});
    const ProgramResult tcp_login = run_program(over_tcp, env);
    EXPECT_NE(tcp_login.status, 0);
    // No such account over TCP: MariaDB answers 1045 or 1698 depending on the user name.
    EXPECT_THAT(tcp_login.err, AnyOf(HasSubstr("1045"), HasSubstr("1698"), HasSubstr("1130")));
    EXPECT_EQ(tcp_login.out, "");
}

// Tests bind the socket's directory over /var/lib/mysql, where the engine accepts it only if
// it passes the ownership rule, and nothing else in that directory may matter.
TEST(SupportMysqlAccounts, SocketDirectoryHoldsOnlyATrustedSocket) {
    KELSTATS_REQUIRE_SERVER(DbKind::Mysql);
    const TestServers& s = *test_servers();
    EXPECT_EQ(std::filesystem::path(s.mysql_socket),
              std::filesystem::path(s.mysql_socket_dir) / "mysql.sock");
    std::vector<std::string> entries;
    for (const auto& entry : std::filesystem::directory_iterator(s.mysql_socket_dir)) {
        entries.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(entries, std::vector<std::string>{"mysql.sock"});

    core::Config config;
    config.db_type = DbKind::Mysql;
    config.connect_string = "kelstats_sock:x@localhost/kelstats2";
    const std::string_view candidates[] = {s.mysql_socket};
    EXPECT_EQ(db::trusted_mysql_socket(config, candidates), s.mysql_socket);
}

// A client that exits without reading its input must not take the test program down with
// SIGPIPE, and one that hangs must not hang the test.
TEST(SupportRunProgram, SurvivesUnreadInputAndEndsAHangingProgram) {
    const std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
    const ProgramResult unread =
        run_program({"sh", "-c", "echo out; echo err >&2; exit 3"}, env, std::string(1 << 20, 'x'));
    EXPECT_EQ(unread.status, 3);
    EXPECT_EQ(unread.out, "out\n");
    EXPECT_EQ(unread.err, "err\n");

    EXPECT_THROW(run_program({"sleep", "30"}, env, {}, 1), std::runtime_error);
}

}  // namespace
}  // namespace kelstats::test
