// The tool over encrypted connections to a MariaDB and a PostgreSQL that take no unencrypted
// TCP connection (MariaDB's require_secure_transport, PostgreSQL's hostssl only), with
// certificates of a private certificate authority: TLS whenever the server offers it, the
// address's options to require it and to check the server's certificate, and refusals with the
// client library's reason. No password in any output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>
#include <string>
#include <vector>

#include "e2e/concurrency_support.hpp"
#include "e2e/old_database.hpp"
#include "e2e/sandbox.hpp"
#include "support/db_servers.hpp"
#include "support/flaky_proxy.hpp"
#include "support/ha_servers.hpp"

namespace kelstats::test {
namespace {

using core::DbKind;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::string_view kConnectFailure =
    "Error: Failed to connect to database\n\nCaused by:\n    Database error: ";

class Tls : public ::testing::TestWithParam<DbKind> {
  protected:
    void SetUp() override {
        KELSTATS_REQUIRE_AVAILABLE(unless_root("needs root for private mount namespaces"));
        KELSTATS_REQUIRE_TLS_SERVER(GetParam());
    }
    const TestServers& servers() const { return *tls_servers(); }
    int port() const {
        return GetParam() == DbKind::Mysql ? servers().mysql_port : servers().pg_port;
    }

    // The configuration of `db` with `host_port` for its server's, and `query` after the
    // database name.
    static std::string config_text(const TestDatabase& db, const std::string& host_port,
                                   std::string_view query) {
        const TestServers& s = *tls_servers();
        return fmt::format("db_type={}\nconnect_string={}:{}@{}/{}{}\n", db_type_text(db.kind()),
                           s.test_user, s.test_password, host_port, db.name(), query);
    }

    // Runs the tool with `args` on `db` through `query`, and expects no password anywhere.
    // `expected`: the records at WARN and above the run may write.
    RunResult run(const TestDatabase& db, std::string_view query,
                  const std::vector<std::string>& args = {}, std::string host_port = {},
                  std::initializer_list<std::string_view> expected = {}) const {
        if (host_port.empty()) {
            host_port = fmt::format("127.0.0.1:{}", port());
        }
        Sandbox site;
        site.expect_warnings(expected);
        site.write_config(config_text(db, host_port, query));
        RunResult r = site.run(args, {.timeout = std::chrono::seconds(120)});
        EXPECT_THAT(r.out + r.err, Not(HasSubstr(servers().test_password))) << query;
        return r;
    }
};

// Options that reach the server and options that it or the client library refuses, for each
// back end: what an operator writes after the database name, and what comes of it.
TEST_P(Tls, EachOptionOfTheAddressIsHonouredOrRefusedWithItsReason) {
    const TestServers& s = servers();
    struct Case {
        std::string query;
        std::string refusal;  // empty: the run builds the database and --validate passes
    };
    std::vector<Case> cases;
    if (GetParam() == DbKind::Mysql) {
        cases = {
            {"", ""},  // TLS whenever the server offers it
            {"?ssl-mode=REQUIRED", ""},
            {"?ssl-mode=required", ""},
            {fmt::format("?ssl-mode=VERIFY_CA&ssl-ca={}", s.tls_ca), ""},
            {fmt::format("?ssl-mode=VERIFY_IDENTITY&ssl-ca={}", s.tls_ca), ""},
            {fmt::format("?ssl-mode=VERIFY_CA&ssl-ca={}", s.tls_other_ca),
             "2026 (HY000): TLS/SSL error"},
            {fmt::format("?ssl-mode=VERIFY_IDENTITY&ssl-ca={}", s.tls_other_ca),
             "2026 (HY000): TLS/SSL error"},
            {"?ssl-mode=DISABLED", "1045 (28000): Access denied"},
            {"?ssl-mod=REQUIRED", "unknown option \"ssl-mod\" in the connection address"},
            {"?ssl-mode=VERIFY", "invalid ssl-mode \"VERIFY\""},
        };
    } else {
        cases = {
            {"", ""},  // libpq's own default, prefer
            {"?sslmode=require", ""},
            {fmt::format("?sslmode=verify-full&sslrootcert={}", s.tls_ca), ""},
            {fmt::format("?sslmode=verify-full&sslrootcert={}", s.tls_other_ca),
             "certificate verify failed"},
            {"?sslmode=disable", "no encryption"},
        };
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        TestDatabase db(GetParam(), &s);
        const RunResult built = run(db, c.query);
        if (!c.refusal.empty()) {
            EXPECT_EQ(built.status, 1) << built.out << built.err;
            EXPECT_THAT(built.err, StartsWith(std::string(kConnectFailure)));
            EXPECT_THAT(built.err, HasSubstr(c.refusal));
            continue;
        }
        ASSERT_EQ(built.status, 0) << built.out << built.err;
        const RunResult valid = run(db, c.query, {"--validate"});
        EXPECT_EQ(valid.status, 0) << valid.out << valid.err;
        EXPECT_THAT(valid.out, HasSubstr("INFO Database structure is valid."));
    }
}

// The certificate names 127.0.0.1: checked for its authority only, it is good through any
// address; checked for its name too, only through that one.
TEST_P(Tls, TheServersNameIsCheckedOnlyWhenAskedFor) {
    const TestServers& s = servers();
    FlakyProxy other_address(port(), 0, "127.0.0.2");
    const std::string through = fmt::format("127.0.0.2:{}", other_address.port());
    TestDatabase db(GetParam(), &s);
    const bool mysql = GetParam() == DbKind::Mysql;
    const std::string authority = mysql
                                      ? fmt::format("?ssl-mode=VERIFY_CA&ssl-ca={}", s.tls_ca)
                                      : fmt::format("?sslmode=verify-ca&sslrootcert={}", s.tls_ca);
    const std::string identity = mysql
                                     ? fmt::format("?ssl-mode=VERIFY_IDENTITY&ssl-ca={}", s.tls_ca)
                                     : fmt::format("?sslmode=verify-full&sslrootcert={}", s.tls_ca);
    const RunResult built = run(db, authority, {}, through);
    EXPECT_EQ(built.status, 0) << built.out << built.err;
    const RunResult named = run(db, identity, {"--validate"}, through);
    EXPECT_EQ(named.status, 1) << named.out << named.err;
    EXPECT_THAT(named.err, StartsWith(std::string(kConnectFailure)));
    EXPECT_THAT(named.err,
                mysql ? HasSubstr("TLS/SSL error: Validation of SSL server certificate failed")
                      : HasSubstr("does not match host name \"127.0.0.2\""));
}

// What else a run connects with keeps to the address's options: the second connection that
// reads the old governor history, and the hosts after a first that refuses.
TEST_P(Tls, AConversionAndAHostListGoEncryptedToo) {
    const TestServers& s = servers();
    TestDatabase db(GetParam(), &s);
    constexpr OldDatabase kOld{20000, 5};
    db.admin_query(old_database_sql(GetParam(), kOld));
    const std::string hosts =
        fmt::format("127.0.0.1:{},127.0.0.1:{}", unused_loopback_port(), port());
    const std::string query = GetParam() == DbKind::Mysql
                                  ? fmt::format("?ssl-mode=VERIFY_IDENTITY&ssl-ca={}", s.tls_ca)
                                  : fmt::format("?sslmode=verify-full&sslrootcert={}", s.tls_ca);
    const RunResult upgraded = run(db, query, {}, hosts, {kUser0HasNoUid});
    ASSERT_EQ(upgraded.status, 0) << upgraded.out << upgraded.err;
    EXPECT_THAT(upgraded.out, HasSubstr("history_gov migration (15fed017ca0b) complete"));
    expect_whole_database(GetParam(), kOld,
                          [&](std::string_view sql) { return db.admin_query(sql); });
}

INSTANTIATE_TEST_SUITE_P(Servers, Tls, ::testing::Values(DbKind::Mysql, DbKind::Postgresql),
                         [](const auto& info) {
                             return std::string(core::db_kind_name(info.param));
                         });

}  // namespace
}  // namespace kelstats::test
