#include "db/address/mysql_url.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kelstats::db {

namespace {

TEST(MysqlUrl, AddressesFromTheConfigurationParse) {
    const auto full = parse_mysql_url("mysql://bob:p%40ss%3A%2F@127.0.0.1:3307/stats");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->user, "bob");
    EXPECT_EQ(full->password, "p@ss:/");
    EXPECT_EQ(full->host, "127.0.0.1");
    EXPECT_EQ(full->port, 3307u);
    EXPECT_EQ(full->database, "stats");

    const auto no_password = parse_mysql_url("mysql://root@db/kelstats2");
    ASSERT_TRUE(no_password);
    EXPECT_EQ(no_password->user, "root");
    EXPECT_EQ(no_password->password, "");
    EXPECT_EQ(no_password->port, 3306u);

    const auto v6 = parse_mysql_url("mysql://u:p@[::1]:3310/d");
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->host, "::1");
    EXPECT_EQ(v6->port, 3310u);

    for (std::string_view bad : {"mysql://u:p@h:/d", "mysql://u:p@h:99999/d", "mysql://u:p@h:x/d",
                                 "mysql://u:p@/d", "postgres://u:p@h/d"}) {
        EXPECT_FALSE(parse_mysql_url(bad)) << bad;
        if (auto r = parse_mysql_url(bad); !r) {
            EXPECT_EQ(r.error().find(":p@"), std::string::npos)
                << "the address leaks into " << r.error();
        }
    }
}

// The options after the database name, as the address form MySQL's clients share writes them.
TEST(MysqlUrl, TlsOptionsFollowTheDatabaseName) {
    const auto verified = parse_mysql_url(
        "mysql://u:p%3F@db1:3306,db2:3307/stats?ssl-mode=verify_identity&ssl-ca=/etc/my%20ca.pem"
        "&SSL-CERT=/c.pem&ssl-key=/k.pem&ssl-crl=/r.pem&ssl-crlpath=/crl&ssl-cipher=HIGH"
        "&tls-version=TLSv1.3&ssl-capath=/cas");
    ASSERT_TRUE(verified) << verified.error();
    EXPECT_EQ(verified->password, "p?");
    EXPECT_EQ(verified->database, "stats");
    EXPECT_EQ(verified->host, "db1:3306,db2");
    EXPECT_EQ(verified->port, 3307u);
    const MysqlTls& tls = verified->tls;
    EXPECT_EQ(tls.mode, SslMode::VerifyIdentity);
    EXPECT_EQ(tls.ca, "/etc/my ca.pem");
    EXPECT_EQ(tls.capath, "/cas");
    EXPECT_EQ(tls.cert, "/c.pem");
    EXPECT_EQ(tls.key, "/k.pem");
    EXPECT_EQ(tls.crl, "/r.pem");
    EXPECT_EQ(tls.crlpath, "/crl");
    EXPECT_EQ(tls.cipher, "HIGH");
    EXPECT_EQ(tls.version, "TLSv1.3");

    // Without options: TLS whenever the server offers it.
    EXPECT_EQ(parse_mysql_url("mysql://u:p@h/d")->tls.mode, SslMode::Preferred);
    struct Mode {
        std::string_view written;
        SslMode mode;
    };
    for (const Mode& m :
         {Mode{"DISABLED", SslMode::Disabled}, Mode{"Preferred", SslMode::Preferred},
          Mode{"required", SslMode::Required},
          Mode{"VERIFY_CA&ssl-ca=/ca.pem", SslMode::VerifyCa}}) {
        const auto parsed = parse_mysql_url(fmt::format("mysql://u:p@h/d?ssl-mode={}", m.written));
        ASSERT_TRUE(parsed) << m.written << ": " << parsed.error();
        EXPECT_EQ(parsed->tls.mode, m.mode) << m.written;
        EXPECT_EQ(parsed->database, "d");
    }
}

// An option the tool does not know, or a value it cannot use, is an error that names it, and
// never part of the database's name.
TEST(MysqlUrl, UnusableOptionsAreErrorsThatNameThem) {
    struct Case {
        std::string_view query;
        std::string_view error;
    };
    const Case cases[] = {
        {"sslmode=require", "unknown option \"sslmode\""},
        {"ssl-mode=STRICT", "invalid ssl-mode \"STRICT\""},
        {"ssl-mode=", "invalid ssl-mode \"\""},
        {"ssl-ca=", "the option \"ssl-ca\" of the connection address has no value"},
        {"ssl-mode=REQUIRED&ssl-mode=DISABLED", "gives the option \"ssl-mode\" twice"},
        {"ssl-mode=DISABLED&ssl-ca=/ca.pem", "ssl-mode=DISABLED in the connection address, with"},
        {"ssl-mode=VERIFY_CA", "ssl-mode=VERIFY_CA in the connection address needs ssl-ca"},
        {"ssl-cert=/c.pem", "only one of ssl-cert and ssl-key"},
    };
    for (const Case& c : cases) {
        const auto parsed = parse_mysql_url(fmt::format("mysql://u:secret@h/d?{}", c.query));
        ASSERT_FALSE(parsed) << c.query;
        EXPECT_NE(parsed.error().find(c.error), std::string::npos)
            << c.query << ": " << parsed.error();
        EXPECT_EQ(parsed.error().find("secret"), std::string::npos) << parsed.error();
    }
}

}  // namespace
}  // namespace kelstats::db
