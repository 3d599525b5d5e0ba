// Opening the engine, and how each back end's failure to open reaches the caller.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "core/fd.hpp"
#include "core/log.hpp"
#include "db/engine/engine.hpp"
#include "support/db_servers.hpp"
#include "support/flaky_proxy.hpp"

namespace kelstats::db {
namespace {

using core::Config;
using core::DbKind;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// A loopback port that nothing listens on, so connections to it are refused.
int closed_port() {
    core::Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

Config server_config(DbKind kind, const std::string& connect_string) {
    Config config;
    config.db_type = kind;
    config.connect_string = connect_string;
    return config;
}

TEST(Connect, NewSqliteFileIsCreatedAndItsPragmasRun) {
    test::TempDir dir;
    Config config;
    config.sqlite_db_path = (dir / "kelstats2.db").string();
    std::vector<std::string> messages;
    core::log::set_sink([&](core::log::Level, std::string_view target, std::string_view message,
                            const std::vector<core::log::Field>&) {
        EXPECT_EQ(target, "kelstats_db::engine");
        messages.emplace_back(message);
    });
    auto engine = Engine::connect(config);
    core::log::set_sink(nullptr);
    ASSERT_TRUE(engine) << engine.error().display();
    EXPECT_EQ((*engine)->kind(), DbKind::Sqlite);
    EXPECT_TRUE(std::filesystem::exists(dir / "kelstats2.db"));
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "SQLite PRAGMA journal_mode set successfully",
                            "SQLite PRAGMA synchronous set successfully",
                            "SQLite PRAGMA cache_size set successfully",
                            "SQLite PRAGMA busy_timeout set successfully",
                            "SQLite PRAGMA temp_store set successfully",
                            "SQLite PRAGMA optimize set successfully",
                        }));
    auto mode = (*engine)->fetch_rows("PRAGMA journal_mode");
    ASSERT_TRUE(mode);
    EXPECT_EQ(mode->front().front().second, "delete");
}

TEST(Connect, SqliteInAMissingDirectoryFailsWithSqlitesText) {
    test::TempDir dir;
    Config config;
    config.sqlite_db_path = (dir / "missing" / "kelstats2.db").string();
    auto engine = Engine::connect(config);
    ASSERT_FALSE(engine);
    EXPECT_EQ(engine.error().display(), "Database error: unable to open database file");
}

class ServerConnect : public ::testing::TestWithParam<DbKind> {
  protected:
    void SetUp() override { KELSTATS_REQUIRE_SERVER(GetParam()); }
    const test::TestServers& servers() const { return *test::test_servers(); }
    int port() const {
        return GetParam() == DbKind::Mysql ? servers().mysql_port : servers().pg_port;
    }
};

TEST_P(ServerConnect, WrongPasswordIsReportedWithoutIt) {
    const std::string password = "Wr0ngPassw0rdXyz";
    const Config config = server_config(GetParam(), "kelstats_test:" + password + "@127.0.0.1:" +
                                                        std::to_string(port()) + "/postgres");
    auto engine = Engine::connect(config, {});
    ASSERT_FALSE(engine);
    EXPECT_EQ(engine.error().kind(), core::ErrorKind::Database);
    EXPECT_THAT(engine.error().text(), Not(HasSubstr(password)));
    EXPECT_THAT(engine.error().text(), GetParam() == DbKind::Mysql
                                           ? HasSubstr("1045")
                                           : HasSubstr("password authentication failed"));
}

TEST_P(ServerConnect, RefusedConnectionsAreRetriedUntilTheBudgetIsSpent) {
    const Config config = server_config(
        GetParam(), "kelstats_test:pw@127.0.0.1:" + std::to_string(closed_port()) + "/x");
    const auto start = std::chrono::steady_clock::now();
    auto engine = Engine::connect(config, {}, 1500ms);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(engine);
    EXPECT_EQ(engine.error().text(), POOL_TIMEOUT_TEXT);
    EXPECT_GE(elapsed, 1500ms);
}

// A proxy whose server has just gone closes the connections it takes before the server says a
// word; the run waits, says so once, and connects once the proxy passes them through again.
TEST_P(ServerConnect, AConnectionLostDuringTheHandshakeIsWaitedForAndSaidOnce) {
    const test::TestDatabase db(GetParam());
    test::FlakyProxy proxy(port(), 3);
    Config config = db.config();
    const std::string direct = fmt::format("127.0.0.1:{}/", port());
    config.connect_string.replace(config.connect_string.find(direct), direct.size(),
                                  fmt::format("127.0.0.1:{}/", proxy.port()));
    std::vector<std::string> said;
    core::log::set_sink([&](core::log::Level level, std::string_view, std::string_view message,
                            const std::vector<core::log::Field>&) {
        if (level >= core::log::Level::Info) {
            said.emplace_back(message);
        }
    });
    auto engine = Engine::connect(config, {}, 30s);
    core::log::set_sink(nullptr);
    ASSERT_TRUE(engine) << engine.error().display();
    EXPECT_EQ(proxy.accepted(), 4);
    EXPECT_EQ(said,
              (std::vector<std::string>{
                  "The connection to the database server was lost while connecting; waiting"}));
    auto answer = (*engine)->fetch_rows("SELECT 1 AS one");
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ(*answer, (std::vector<TextRow>{{{"one", "1"}}}));

    // A server that says nothing before its budget is spent fails with its own words.
    test::FlakyProxy gone(port(), 1000);
    config.connect_string.replace(config.connect_string.find(std::to_string(proxy.port())),
                                  std::to_string(proxy.port()).size(), std::to_string(gone.port()));
    auto lost = Engine::connect(config, {}, 1500ms);
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().failure(), core::DbFailure::ConnectionLost) << lost.error().display();
    EXPECT_GT(gone.accepted(), 1);
}

// A database or an account whose connection limit is 1, and a client that holds that one.
class FullServer {
  public:
    explicit FullServer(const test::TestDatabase& db) : db_(db), config_(db.config()) {
        if (db.kind() == DbKind::Postgresql) {
            db.admin_query(fmt::format("ALTER DATABASE {} CONNECTION LIMIT 1", db.name()));
        } else {
            user_ = fmt::format("kt_full_{}", ::getpid());
            db.admin_query(
                fmt::format("CREATE USER '{}'@'127.0.0.1' IDENTIFIED BY 'Full4test' WITH "
                            "MAX_USER_CONNECTIONS 1;",
                            user_));
            // The account may see no database of its own.
            config_.connect_string = fmt::format("{}:Full4test@127.0.0.1:{}/information_schema",
                                                 user_, test::test_servers()->mysql_port);
        }
        auto holder = Engine::connect(config_, {});
        if (!holder) {
            throw std::runtime_error(holder.error().display());
        }
        holder_ = std::move(*holder);
    }
    ~FullServer() {
        holder_.reset();
        if (!user_.empty()) {
            db_.admin_query(fmt::format("DROP USER '{}'@'127.0.0.1';", user_));
        }
    }
    const Config& config() const { return config_; }
    void free_the_slot() { holder_.reset(); }

  private:
    const test::TestDatabase& db_;
    Config config_;
    std::string user_;
    std::shared_ptr<Engine> holder_;
};

TEST_P(ServerConnect, AFullServerIsWaitedForWithinTheBudgetAndSaidOnce) {
    const test::TestDatabase db(GetParam());
    FullServer full(db);
    std::vector<std::string> said;
    core::log::set_sink([&](core::log::Level level, std::string_view, std::string_view message,
                            const std::vector<core::log::Field>& fields) {
        if (level >= core::log::Level::Info) {
            said.emplace_back(message);
            for (const core::log::Field& f : fields) {
                said.back() += fmt::format(" {}={}", f.name, f.value);
            }
        }
    });

    // Still full when the budget is spent: the server's own reason, not a time-out.
    const auto start = std::chrono::steady_clock::now();
    auto refused = Engine::connect(full.config(), {}, 1500ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().text(), GetParam() == DbKind::Mysql
                                            ? HasSubstr("max_user_connections")
                                            : HasSubstr("too many connections for database"));

    // A slot that frees up meanwhile is taken.
    said.clear();
    std::thread leaving([&] {
        std::this_thread::sleep_for(1500ms);
        full.free_the_slot();
    });
    auto engine = Engine::connect(full.config(), {}, 30s);
    leaving.join();
    core::log::set_sink(nullptr);
    ASSERT_TRUE(engine) << engine.error().display();
    ASSERT_EQ(said.size(), 1u) << ::testing::PrintToString(said);
    EXPECT_THAT(said[0], HasSubstr("The database server has no free connection; waiting reason="));
    EXPECT_THAT(said[0], HasSubstr(GetParam() == DbKind::Mysql ? "max_user_connections"
                                                               : "too many connections"));
    EXPECT_THAT(said[0], Not(HasSubstr("Full4test")));
}

TEST(MysqlSocketFallback, ServerThatRefusesTheTcpLoginIsReachedThroughTheTrustedSocket) {
    KELSTATS_REQUIRE_SERVER(DbKind::Mysql);
    const test::TestServers& s = *test::test_servers();
    const std::string_view candidates[] = {"/nonexistent/mysql.sock", s.mysql_socket};
    const std::string port = std::to_string(s.mysql_port);

    // The socket-only account is turned away over TCP, then let in through the socket.
    Config config = server_config(
        DbKind::Mysql, s.sock_user + ":" + s.sock_password + "@localhost:" + port + "/mysql");
    auto engine = Engine::connect(config, candidates);
    ASSERT_TRUE(engine) << engine.error().display();
    auto who = (*engine)->fetch_rows("SELECT CURRENT_USER() AS u");
    ASSERT_TRUE(who);
    EXPECT_EQ(who->front().front().second, s.sock_user + "@localhost");

    // Without a trusted socket the TCP refusal stands.
    auto no_socket = Engine::connect(config, {});
    ASSERT_FALSE(no_socket);
    EXPECT_THAT(no_socket.error().text(), HasSubstr("(28000): Access denied"));

    // Only "localhost" may use a local socket.
    Config by_address = server_config(
        DbKind::Mysql, s.sock_user + ":" + s.sock_password + "@127.0.0.1:" + port + "/mysql");
    EXPECT_FALSE(Engine::connect(by_address, candidates));

    // When the socket refuses too, its own failure is the one reported.
    Config wrong =
        server_config(DbKind::Mysql, s.sock_user + ":Nope1234@localhost:" + port + "/mysql");
    auto both = Engine::connect(wrong, candidates);
    ASSERT_FALSE(both);
    EXPECT_THAT(both.error().text(), HasSubstr("1045"));
    EXPECT_THAT(both.error().text(), HasSubstr("'localhost'"));
    EXPECT_THAT(both.error().text(), Not(HasSubstr("Nope1234")));
}

// An account that TCP refuses as 1698 (its authentication asks for no password) rather than
// 1045; MariaDB answers an unknown user so too, for some user names.
TEST(MysqlSocketFallback, LoginRefusedWithoutPasswordAlsoTriesTheTrustedSocket) {
    KELSTATS_REQUIRE_SERVER(DbKind::Mysql);
    const test::TestServers& s = *test::test_servers();
    const test::TestDatabase db(DbKind::Mysql);
    const std::string user = fmt::format("kt_ux_{}", ::getpid());
    db.admin_query(
        fmt::format("CREATE USER '{0}'@'127.0.0.1' IDENTIFIED VIA unix_socket; "
                    "CREATE USER '{0}'@'localhost' IDENTIFIED BY 'Pw4socket';",
                    user));
    const Config config = server_config(
        DbKind::Mysql,
        fmt::format("{}:Pw4socket@localhost:{}/information_schema", user, s.mysql_port));

    auto no_socket = Engine::connect(config, {});
    ASSERT_FALSE(no_socket);
    EXPECT_THAT(no_socket.error().text(), HasSubstr("1698 (28000)"));

    const std::string_view candidates[] = {s.mysql_socket};
    auto engine = Engine::connect(config, candidates);
    ASSERT_TRUE(engine) << engine.error().display();
    auto who = (*engine)->fetch_rows("SELECT CURRENT_USER() AS u");
    ASSERT_TRUE(who);
    EXPECT_EQ(who->front().front().second, user + "@localhost");
    db.admin_query(fmt::format("DROP USER '{0}'@'127.0.0.1'; DROP USER '{0}'@'localhost';", user));
}

TEST(MysqlSocketFallback, RefusedTcpPortGoesStraightToTheTrustedSocket) {
    KELSTATS_REQUIRE_SERVER(DbKind::Mysql);
    const test::TestServers& s = *test::test_servers();
    const std::string_view candidates[] = {s.mysql_socket};
    const Config config =
        server_config(DbKind::Mysql, s.test_user + ":" + s.test_password +
                                         "@localhost:" + std::to_string(closed_port()) + "/mysql");
    const auto start = std::chrono::steady_clock::now();
    auto engine = Engine::connect(config, candidates, 20s);
    ASSERT_TRUE(engine) << engine.error().display();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

INSTANTIATE_TEST_SUITE_P(Servers, ServerConnect,
                         ::testing::Values(DbKind::Mysql, DbKind::Postgresql),
                         [](const auto& info) {
                             return std::string(core::db_kind_name(info.param));
                         });

}  // namespace
}  // namespace kelstats::db
