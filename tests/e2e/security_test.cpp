// What an operator, a log collector or an attacker with a say in the data can get out of the
// tool: passwords never show in its output, whatever way the connection fails; hostile text
// in identifiers and user names is stored exactly, never run as SQL; and a MySQL socket that
// someone else controls is not trusted with the login.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/fd.hpp"
#include "db/migrations/old_schema.hpp"
#include "e2e/fault_support.hpp"
#include "e2e/sandbox.hpp"
#include "support/db_servers.hpp"
#include "support/socket_file.hpp"
#include "support/temp_dir.hpp"

namespace kelstats::test {
namespace {

namespace fs = std::filesystem;
using core::DbKind;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using Lines = std::vector<std::string>;

constexpr std::string_view kConnectFailure =
    "Error: Failed to connect to database\n\nCaused by:\n    Database error: ";

std::string hex(std::string_view text) {
    std::string out;
    for (const char c : text) {
        out += fmt::format("{:02X}", static_cast<unsigned char>(c));
    }
    return out;
}

std::string percent_encoded(std::string_view text, bool upper) {
    std::string out;
    for (const char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c)) || std::strchr("-._~", c) != nullptr) {
            out += c;
        } else {
            const auto byte = static_cast<unsigned char>(c);
            out += upper ? fmt::format("%{:02X}", byte) : fmt::format("%{:02x}", byte);
        }
    }
    return out;
}

// Every form in which `password` could show: as written, percent-encoded either way, and each
// of its longer runs of letters and digits, which would give away a password shown in part.
Lines revealing_forms(std::string_view password) {
    Lines forms = {std::string(password), percent_encoded(password, true),
                   percent_encoded(password, false)};
    std::string run;
    for (const char c : std::string(password) + " ") {
        if (std::isalnum(static_cast<unsigned char>(c))) {
            run += c;
            continue;
        }
        if (run.size() >= 4) {
            forms.push_back(run);
        }
        run.clear();
    }
    return forms;
}

// Host names are looked up in a hosts file of the test's own and nowhere else, so that a
// name that cannot be resolved never reaches the network's resolver.
void resolve_locally_only(Sandbox& sandbox, const TempDir& dir) {
    write_file(dir / "nsswitch.conf", "passwd: files\ngroup: files\nhosts: files\n");
    write_file(dir / "hosts", "127.0.0.1 localhost\n::1 localhost\n");
    sandbox.bind(dir / "nsswitch.conf", "/etc/nsswitch.conf", true);
    sandbox.bind(dir / "hosts", "/etc/hosts", true);
}

// --- Passwords -------------------------------------------------------------------------------

// Every character the address has to encode, and a "%41" that a second decoding would turn
// into a letter.
constexpr std::string_view kPassword = "Kq7Xw:/@% 3Vz9%41Lm";
constexpr std::string_view kWrongPassword = "Wr0ngP:/@% Jq5Hd";

// An account of the test's own on the suite's server of `kind`, whose password is kPassword.
class SecretAccount {
  public:
    explicit SecretAccount(DbKind kind) : kind_(kind), user_(fmt::format("kt_sec_{}", ::getpid())) {
        if (kind_ == DbKind::Mysql) {
            mysql(
                fmt::format("CREATE USER '{}'@'127.0.0.1' IDENTIFIED BY '{}';", user_, kPassword));
        } else {
            postgres(fmt::format("CREATE ROLE {} LOGIN PASSWORD '{}';", user_, kPassword));
        }
    }
    SecretAccount(const SecretAccount&) = delete;
    SecretAccount& operator=(const SecretAccount&) = delete;
    ~SecretAccount() {
        try {
            if (kind_ == DbKind::Mysql) {
                mysql(fmt::format("DROP USER '{}'@'127.0.0.1';", user_));
            } else {
                postgres(fmt::format("DROP ROLE {};", user_));
            }
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }

    const std::string& user() const { return user_; }
    int port() const {
        return kind_ == DbKind::Mysql ? test_servers()->mysql_port : test_servers()->pg_port;
    }

  private:
    static void check(const ProgramResult& r, std::string_view sql) {
        if (r.status != 0) {
            throw std::runtime_error(fmt::format("\"{}\" failed: {}", sql, r.err));
        }
    }
    // As the test role, which may create accounts on MariaDB.
    static void mysql(const std::string& sql) {
        const TestServers& s = *test_servers();
        check(run_program({"mariadb", "--no-defaults", "--protocol=TCP", "-h", s.mysql_host, "-P",
                           std::to_string(s.mysql_port), "-u", s.test_user},
                          {"PATH=/usr/bin:/bin", "MYSQL_PWD=" + s.test_password}, sql),
              sql);
    }
    // As the superuser: the test role may not create roles on PostgreSQL.
    static void postgres(const std::string& sql) {
        const TestServers& s = *test_servers();
        check(run_program(
                  {s.pg_bin_dir + "/psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", s.pg_host,
                   "-p", std::to_string(s.pg_port), "-U", s.pg_superuser, "-d", "postgres"},
                  {"PATH=/usr/bin:/bin", "PGPASSWORD=" + s.pg_superuser_password,
                   "PGSSLMODE=disable", "PGCONNECT_TIMEOUT=10"},
                  sql),
              sql);
    }

    DbKind kind_;
    std::string user_;
};

class Passwords : public ::testing::TestWithParam<DbKind> {
  protected:
    void SetUp() override {
        KELSTATS_REQUIRE_AVAILABLE(unless_root("needs root for private mount namespaces"));
        KELSTATS_REQUIRE_SERVER(GetParam());
    }

    // Runs the tool on `connect_string` and expects the connection to fail with a cause that
    // contains `cause`, the password nowhere.
    void expect_hidden_failure(std::string_view name, const std::string& connect_string,
                               std::string_view cause) const {
        SCOPED_TRACE(name);
        Sandbox sandbox;
        const TempDir etc;
        resolve_locally_only(sandbox, etc);
        sandbox.write_config(fmt::format("db_type={}\nconnect_string={}\n",
                                         db_type_text(GetParam()), connect_string));
        const RunResult r = sandbox.run({}, {.env = {"KELSTATS_LOG=trace"}});
        EXPECT_EQ(r.status, 1);
        EXPECT_THAT(r.err, AllOf(StartsWith(std::string(kConnectFailure)), HasSubstr(cause)));
        for (const std::string_view password : {kPassword, kWrongPassword}) {
            for (const std::string& form : revealing_forms(password)) {
                EXPECT_THAT(r.out, Not(HasSubstr(form)));
                EXPECT_THAT(r.err, Not(HasSubstr(form)));
            }
        }
    }
};

TEST_P(Passwords, NoConnectionFailureShowsThePassword) {
    const SecretAccount account(GetParam());
    const bool mysql = GetParam() == DbKind::Mysql;
    const std::string user = account.user();
    const std::string port = std::to_string(account.port());
    const std::string login = fmt::format("{}:{}@", user, kPassword);
    const std::string local = fmt::format("127.0.0.1:{}/kelstats2", port);
    const struct {
        std::string_view name;
        std::string connect_string;
        std::string mysql_cause;
        std::optional<std::string> pg_cause;  // nullopt: not tried on PostgreSQL
    } cases[] = {
        {"wrong password", fmt::format("{}:{}@{}", user, kWrongPassword, local),
         "1045 (28000): Access denied", "password authentication failed"},
        // Right password: the login gets as far as the database.
        {"no such database", login + fmt::format("127.0.0.1:{}/kt_sec_none", port),
         "to database 'kt_sec_none'", "database \"kt_sec_none\" does not exist"},
        {"port is no number", login + "127.0.0.1:notaport/kelstats2",
         "invalid port number: 'notaport'", "invalid integer value \"notaport\""},
        {"port out of range", login + "127.0.0.1:65536/kelstats2", "invalid port number: '65536'",
         "invalid port number: \"65536\""},
        {"empty host", login + fmt::format(":{}/kelstats2", port),
         "connection address names no host", "No such file or directory"},
        {"doubled at sign", login + "@" + local, "1045 (28000): Access denied",
         "password authentication failed"},
        {"stray percent in the host", login + fmt::format("127.0.0.1%zz:{}/kt", port),
         "Unknown server host '127.0.0.1%zz'", "invalid percent-encoded token: \"127.0.0.1%zz\""},
        {"stray percent in the database", login + fmt::format("127.0.0.1:{}/kt%zz", port),
         "to database 'kt%zz'", "invalid percent-encoded token: \"kt%zz\""},
        // An account that does not exist: MariaDB answers 1045 or 1698, depending on the
        // authentication it pretends the account has.
        {"stray percent in the user", fmt::format("{}%zz:{}@{}", user, kPassword, local),
         "(28000): Access denied for user", "invalid percent-encoded token"},
        // PostgreSQL: see UserNameWithAnAtSignDoesNotShowThePassword below.
        {"at sign in the user", fmt::format("kt@server:{}@{}", kPassword, local),
         "Access denied for user 'kt@server'", std::nullopt},
        // libpq repeats the whole address here, which must come out masked.
        {"unclosed IPv6 bracket", login + fmt::format("[::1:{}/kelstats2", port),
         "Unknown server host '[::1'", "postgres://" + user + ":***@[::1"},
        {"unknown host name", login + fmt::format("no-such-host.invalid:{}/kt", port),
         "Unknown server host 'no-such-host.invalid'",
         "could not translate host name \"no-such-host.invalid\""},
    };
    for (const auto& c : cases) {
        if (mysql) {
            expect_hidden_failure(c.name, c.connect_string, c.mysql_cause);
        } else if (c.pg_cause) {
            expect_hidden_failure(c.name, c.connect_string, *c.pg_cause);
        }
    }
}

// A user name with an at sign, as some hosted PostgreSQL services require ("user@server").
// libpq splits the address at the first at sign, takes password and host for the port, and
// says so, password and all, in a text that does not hold the address.
TEST(PostgresPasswords, UserNameWithAnAtSignDoesNotShowThePassword) {
    KELSTATS_REQUIRE_SERVER(DbKind::Postgresql);
    Sandbox sandbox;
    const TempDir etc;
    resolve_locally_only(sandbox, etc);
    sandbox.write_config(
        fmt::format("db_type=postgresql\nconnect_string=kt@server:{}@127.0.0.1:{}/kt\n", kPassword,
                    test_servers()->pg_port));
    const RunResult r = sandbox.run({}, {.env = {"KELSTATS_LOG=trace"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, StartsWith(std::string(kConnectFailure)));
    for (const std::string& form : revealing_forms(kPassword)) {
        EXPECT_THAT(r.out + r.err, Not(HasSubstr(form)));
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, Passwords, ::testing::Values(DbKind::Mysql, DbKind::Postgresql),
                         [](const auto& info) {
                             return std::string(core::db_kind_name(info.param));
                         });

// --- Hostile text in the data ----------------------------------------------------------------

// Text that breaks naive quoting or formatting on some back end: SQL quotes and a statement of
// its own, backslashes, a tab and a control character, placeholders and format directives,
// and the NULL marker of PostgreSQL's COPY.
const Lines kHostile = {
    "x'); DROP TABLE kel_stats2_user; --",
    R"(a"b\c'\'d\)",
    "tab\there\x01"
    "ctl",
    R"($1 ? {} {0} %s %n \N)",
};

// One sandboxed installation with its own database of `kind`.
class Site {
  public:
    explicit Site(DbKind kind) : kind_(kind) {
        if (kind != DbKind::Sqlite) {
            database_.emplace(kind);
        }
    }

    // Writes the configuration with `server_id` (no line when empty) and builds the database.
    ::testing::AssertionResult build(std::string_view server_id) {
        config_head_ = fmt::format("db_type={}\n", db_type_text(kind_));
        if (database_) {
            config_head_ += fmt::format("connect_string={}\n", database_->config().connect_string);
        }
        config_tail_ = "interval=5\n";
        sandbox_.write_config(config_with(server_id));
        const RunResult r = sandbox_.run({});
        if (r.status != 0) {
            return ::testing::AssertionFailure() << "default run exited " << r.status << r.err;
        }
        return ::testing::AssertionSuccess();
    }

    std::string config_with(std::string_view server_id) const {
        return fmt::format("{}server_id={}\n{}", config_head_, server_id, config_tail_);
    }

    RunResult run(const std::vector<std::string>& args, RunOptions opts = {}) const {
        return sandbox_.run(args, std::move(opts));
    }

    const Sandbox& sandbox() const { return sandbox_; }

    std::string query(std::string_view sql) const {
        if (database_) {
            return database_->admin_query(sql);
        }
        return sqlite_query(sandbox_.var_kel_dir() / "kelstats2.db", sql);
    }

    // `column` of `table` in upper-case hexadecimal, so that no client's quoting of control
    // characters stands between the bytes and the test.
    std::string hex_of(std::string_view column) const {
        switch (kind_) {
            case DbKind::Sqlite:
                return fmt::format("hex({})", column);
            case DbKind::Mysql:
                return fmt::format("HEX({})", column);
            case DbKind::Postgresql:
                return fmt::format("upper(encode(convert_to({}, 'UTF8'), 'hex'))", column);
        }
        return "";
    }

    // A text literal of the back end that holds `text` byte for byte.
    std::string literal(std::string_view text) const {
        switch (kind_) {
            case DbKind::Sqlite:
                return fmt::format("CAST(X'{}' AS TEXT)", hex(text));
            case DbKind::Mysql:
                return fmt::format("CONVERT(X'{}' USING utf8mb4)", hex(text));
            case DbKind::Postgresql:
                return fmt::format("convert_from(decode('{}', 'hex'), 'UTF8')", hex(text));
        }
        return "";
    }

  private:
    DbKind kind_;
    Sandbox sandbox_;
    std::optional<TestDatabase> database_;
    std::string config_head_;
    std::string config_tail_;
};

class HostileText : public ::testing::TestWithParam<DbKind> {
  protected:
    void SetUp() override {
        KELSTATS_REQUIRE_AVAILABLE(unless_root("needs root for private mount namespaces"));
        KELSTATS_REQUIRE_SERVER(GetParam());
    }
};

constexpr std::string_view kIdTables[] = {
    "kel_stats2_history",  "kel_stats2_history_x60", "kel_stats2_history_gov",
    "kel_stats2_incident", "kel_stats2_servers",     "kel_stats2_user",
};

TEST_P(HostileText, ServerIdentifiersAreStoredAsTyped) {
    Site site(GetParam());
    ASSERT_TRUE(site.build("srv-1"));
    for (const std::string_view id : {"srv-1", "srv-other"}) {
        site.query(fmt::format(
            "INSERT INTO kel_stats2_history (id, created, server_id, cpu) VALUES (1, 1, '{0}', 1);"
            "INSERT INTO kel_stats2_history_x60 (id, created, server_id, cpu) "
            "VALUES (1, 1, '{0}', 1);"
            "INSERT INTO kel_stats2_history_gov (ts, uid, server_id) VALUES (1, 1, '{0}');"
            "INSERT INTO kel_stats2_incident (uid, server_id, incident_start_time) "
            "VALUES (1, '{0}', 1);"
            "INSERT INTO kel_stats2_servers (server_id) VALUES ('{0}');"
            "INSERT INTO kel_stats2_user (uid, server_id, user_name) VALUES (1, '{0}', 'u');",
            id));
    }
    // Each table's server identifiers in hexadecimal, sorted.
    const auto stored = [&] {
        std::vector<Lines> ids;
        for (const std::string_view table : kIdTables) {
            Lines rows = split_lines(site.query(
                fmt::format("SELECT {} FROM {} ORDER BY 1;", site.hex_of("server_id"), table)));
            std::sort(rows.begin(), rows.end());
            ids.push_back(rows);
        }
        return ids;
    };
    const auto expected = [](std::string_view id) {
        Lines rows = {hex(id), hex("srv-other")};
        std::sort(rows.begin(), rows.end());
        return std::vector<Lines>(std::size(kIdTables), rows);
    };

    // Each identifier replaces the one before it, so that each is both written and matched.
    Lines chain = kHostile;
    chain.push_back("srv-2");
    for (const std::string& id : chain) {
        SCOPED_TRACE(id);
        const RunResult typed = site.run({"--update-serverid-prompt"}, {.stdin_text = id + "\n"});
        EXPECT_EQ(typed.status, 0) << typed.err;
        EXPECT_EQ(typed.err, "");
        EXPECT_EQ(stored(), expected(id));
        EXPECT_EQ(read_file(site.sandbox().config_path()), site.config_with(id));
        // The file gives back the very identifier.
        const RunResult read_back = site.run({"--update-serverid-auto"});
        EXPECT_EQ(read_back.status, 0) << read_back.err;
        EXPECT_THAT(split_lines(read_back.out), Contains(id));
    }
}

TEST_P(HostileText, GovernorHistoryUserNamesAreMatchedExactly) {
    Site site(GetParam());
    ASSERT_TRUE(site.build("localhost"));
    site.query("DROP TABLE kel_stats2_history_gov;" + old_history_gov_sql() + ";" +
               "UPDATE alembic_version SET version_num = '48efb1674139';");
    struct OldRow {
        int ts;
        std::string username;
        std::string server_id;
        std::optional<int> uid;  // in kel_stats2_user; nullopt: none, the row is skipped
    };
    // User names are at most 32 characters long.
    const std::string drop = "x');DROP TABLE kel_stats2_user--";
    const OldRow rows[] = {
        {1, drop, "srv'x", 6001},
        {2, R"(a"b\c'\'d\)", "tab\there", 6002},
        // One backslash more must not pass for the name above.
        {3, R"(a"b\\c'\'d\)", "tab\there", 6003},
        {4,
         "tab\there\x01"
         "ctl",
         "back\\tslash", 6004},
        {5, kHostile[3], "\\N", 6005},
        {6, "line\nfeed\r", "line\nfeed\r", 6006},
        // Rows of this server are looked up in the system's user database first.
        {7, "no such\tuser", "localhost", 6007},
        {8, drop.substr(0, drop.size() - 1), "srv'x", std::nullopt},
    };
    std::string sql;
    for (const OldRow& r : rows) {
        sql += fmt::format(
            "INSERT INTO kel_stats2_history_gov (ts, username, server_id, sum_cpu) "
            "VALUES ('{}', {}, {}, '1.5');",
            r.ts, site.literal(r.username), site.literal(r.server_id));
        if (r.uid) {
            sql += fmt::format(
                "INSERT INTO kel_stats2_user (uid, server_id, user_name) VALUES ({}, {}, {});",
                *r.uid, site.literal(r.server_id), site.literal(r.username));
        }
    }
    site.query(sql);

    // The one row without a uid, with the name it is told by.
    const std::string no_uid = fmt::format(
        "WARN Can't obtain uid for user during history_gov migration username={} server_id=srv'x",
        rows[7].username);
    const RunResult r = site.run({}, {.expected_warnings = {no_uid}});
    EXPECT_EQ(r.status, 0) << r.err;
    Lines expected;
    for (const OldRow& row : rows) {
        if (row.uid) {
            expected.push_back(fmt::format("{}\t{}\t{}", row.ts, *row.uid, hex(row.server_id)));
        }
    }
    EXPECT_EQ(split_lines(site.query(
                  fmt::format("SELECT ts, uid, {} FROM kel_stats2_history_gov ORDER BY ts;",
                              site.hex_of("server_id")))),
              expected);
    EXPECT_EQ(site.query("SELECT COUNT(*) FROM kel_stats2_user;"), "7\n");
}

INSTANTIATE_TEST_SUITE_P(BackEnds, HostileText, ::testing::ValuesIn(core::ALL_DB_KINDS),
                         [](const auto& info) {
                             return std::string(core::db_kind_name(info.param));
                         });

// --- A MySQL socket in someone else's hands --------------------------------------------------

TEST(MysqlSocketOwner, ASocketOrDirectoryOfAnotherUserIsNotTried) {
    KELSTATS_REQUIRE_SERVER(DbKind::Mysql);
    KELSTATS_REQUIRE_AVAILABLE(unless_root("needs root for private mount namespaces and chown"));
    const TestServers& s = *test_servers();
    const struct {
        std::string_view name;
        uid_t socket_owner;
        uid_t directory_owner;
        bool tried;
    } cases[] = {
        {"socket of another user", kNobodyId, 0, false},
        {"directory of another user", 0, kNobodyId, false},
        // Root's own: tried, and refused since nothing listens; this is what tells the two
        // cases above apart from a socket that is never looked at.
        {"root's socket and directory", 0, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path sockets = dir / "mysql";
        fs::create_directory(sockets);
        fs::permissions(sockets, fs::perms(0755));
        make_socket(sockets / "mysql.sock");
        ASSERT_EQ(::lchown((sockets / "mysql.sock").c_str(), c.socket_owner, c.socket_owner), 0);
        ASSERT_EQ(::chown(sockets.c_str(), c.directory_owner, c.directory_owner), 0);
        TempDir empty;
        Sandbox sandbox;
        sandbox.bind(sockets, "/var/lib/mysql");
        sandbox.bind(empty.path(), "/run/mysqld");
        // The socket-only account: TCP turns it away, which leads to the socket.
        sandbox.write_config(fmt::format("db_type=mysql\nconnect_string={}:{}@localhost:{}/x\n",
                                         s.sock_user, s.sock_password, s.mysql_port));
        const RunResult r = sandbox.run({}, {.env = {"KELSTATS_LOG=trace"}});
        EXPECT_EQ(r.status, 1);
        EXPECT_THAT(r.err, StartsWith(std::string(kConnectFailure)));
        EXPECT_THAT(r.out + r.err, Not(HasSubstr(s.sock_password)));
        if (c.tried) {
            EXPECT_THAT(r.err, HasSubstr("/var/lib/mysql/mysql.sock"));
        } else {
            EXPECT_THAT(r.err,
                        AllOf(HasSubstr("(28000): Access denied"), Not(HasSubstr("mysql.sock"))));
        }
    }
}

}  // namespace
}  // namespace kelstats::test
