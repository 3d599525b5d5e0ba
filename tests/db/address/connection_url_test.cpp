#include <gtest/gtest.h>

#include "db/address/connection_url.hpp"

namespace kelstats::db {

using core::Config;
using core::DbKind;
namespace {

TEST(ConnectionUrl, DerivedFromTheConnectStringShapes) {
    struct Case {
        DbKind kind;
        std::string connect_string;
        std::string expected;
    };
    const Case cases[] = {
        // user:password@host:port/db
        {DbKind::Mysql, "bob:s3cret@db.example:3307/stats",
         "mysql://bob:s3cret@db.example:3307/stats"},
        {DbKind::Postgresql, "bob:pw@10.0.0.2/stats", "postgres://bob:pw@10.0.0.2:5432/stats"},
        {DbKind::Mysql, "bob@LOCALHOST", "mysql://bob:@127.0.0.1:3306/kelstats2"},
        {DbKind::Postgresql, "bob:x@localhost", "postgres://bob:x@localhost:5432/kelstats2"},
        // The password is percent-encoded; the split uses the last at sign.
        {DbKind::Mysql, "bob:a:b/c@d@h/db", "mysql://bob:a%3Ab%2Fc%40d@h:3306/db"},
        {DbKind::Postgresql, "u:p w~-._\xC3\xA9@h/db", "postgres://u:p%20w~-._%C3%A9@h:5432/db"},
        // host:port/db without credentials
        {DbKind::Mysql, "LocalHost/stats", "mysql://root@127.0.0.1:3306/stats"},
        {DbKind::Postgresql, "LocalHost/stats", "postgres://root@LocalHost:5432/stats"},
        {DbKind::Mysql, "db:3310/stats", "mysql://root@db:3310/stats"},
        {DbKind::Mysql, "localhost/kelstats2", "mysql://root@127.0.0.1:3306/kelstats2"},
        // Neither at sign nor slash: not used.
        {DbKind::Mysql, "db:3310", "mysql://root@127.0.0.1:3306/kelstats2"},
        {DbKind::Postgresql, "", "postgres://root@127.0.0.1:5432/kelstats2"},
    };
    for (const Case& c : cases) {
        Config config;
        config.db_type = c.kind;
        config.connect_string = c.connect_string;
        EXPECT_EQ(connection_url(config), c.expected) << c.connect_string;
    }
}

TEST(ConnectionUrl, SqliteUsesTheFilePath) {
    Config config;
    EXPECT_EQ(connection_url(config), "sqlite:/var/kel/kelstats2.db");
    config.db_name = "other";
    config.sqlite_db_path = "/tmp/x.db";
    EXPECT_EQ(connection_url(config), "sqlite:/tmp/x.db");
}

TEST(ConnectionUrl, DefaultDatabaseNameComesFromDbName) {
    Config config;
    config.db_type = DbKind::Mysql;
    config.connect_string = "u:p@h";
    config.db_name = "custom";
    EXPECT_EQ(connection_url(config), "mysql://u:p@h:3306/custom");
}

}  // namespace
}  // namespace kelstats::db
