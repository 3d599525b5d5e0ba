#include "core/mysql_url.hpp"

#include <gtest/gtest.h>

namespace kelstats::core {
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

}  // namespace
}  // namespace kelstats::core
