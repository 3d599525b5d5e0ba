#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "core/fd.hpp"
#include "db/address/trusted_socket.hpp"
#include "support/socket_file.hpp"
#include "support/temp_dir.hpp"

namespace kelstats::db {

using core::Config;
using core::DbKind;
namespace {

using test::make_socket;
using test::TempDir;

class TrustedSocket : public ::testing::Test {
  protected:
    void SetUp() override {
        config.db_type = DbKind::Mysql;
        config.connect_string = "localhost/kelstats2";
        for (const char* d : {"a", "b"}) {
            std::filesystem::create_directory(dir / d);
            ::chmod((dir / d).c_str(), 0755);
        }
        first = (dir / "a" / "mysql.sock").string();
        second = (dir / "b" / "mysqld.sock").string();
    }

    std::optional<std::string> trusted() const {
        const std::string_view candidates[] = {first, second};
        return trusted_mysql_socket(config, candidates);
    }

    TempDir dir;
    Config config;
    std::string first;
    std::string second;
};

TEST_F(TrustedSocket, FirstPassingCandidateWins) {
    make_socket(second);
    EXPECT_EQ(trusted(), second);
    make_socket(first);
    EXPECT_EQ(trusted(), first);
}

TEST_F(TrustedSocket, UntrustworthyCandidatesAreSkipped) {
    make_socket(dir / "real.sock");
    std::filesystem::create_symlink(dir / "real.sock", first);  // a link, not a socket
    EXPECT_EQ(trusted(), std::nullopt);

    make_socket(second);
    ASSERT_EQ(::lchown(second.c_str(), 4242, 4242), 0);  // an ordinary user's socket
    EXPECT_EQ(trusted(), std::nullopt);

    ASSERT_EQ(::lchown(second.c_str(), 0, 0), 0);
    ::chmod((dir / "b").c_str(), 0775);  // group-writable directory
    EXPECT_EQ(trusted(), std::nullopt);
    ::chmod((dir / "b").c_str(), 0757);  // world-writable directory
    EXPECT_EQ(trusted(), std::nullopt);
    ::chmod((dir / "b").c_str(), 0755);
    ASSERT_EQ(::chown((dir / "b").c_str(), 4242, 4242), 0);  // directory of an ordinary user
    EXPECT_EQ(trusted(), std::nullopt);
    ASSERT_EQ(::chown((dir / "b").c_str(), 0, 0), 0);
    EXPECT_EQ(trusted(), second);

    const std::string regular_file = first + ".file";
    test::write_file(regular_file, "");
    const std::string_view plain[] = {regular_file};
    EXPECT_EQ(trusted_mysql_socket(config, plain), std::nullopt);
}

TEST_F(TrustedSocket, OnlyForMysqlOnTheLocalHost) {
    make_socket(first);
    struct Case {
        DbKind kind;
        std::string connect_string;
        bool trusted;
    };
    const Case cases[] = {
        {DbKind::Mysql, "user:pw@LocalHost:3306/db", true},
        {DbKind::Mysql, "localhost", false},  // no slash and no at sign: not an address
        {DbKind::Mysql, "localhost:3306/db", true},
        {DbKind::Mysql, "u@localhost", true},
        {DbKind::Mysql, "u@:3306/db", false},
        {DbKind::Mysql, "127.0.0.1/db", false},
        {DbKind::Postgresql, "localhost/db", false},
        {DbKind::Sqlite, "localhost/db", false},
    };
    for (const Case& c : cases) {
        config.db_type = c.kind;
        config.connect_string = c.connect_string;
        EXPECT_EQ(trusted().has_value(), c.trusted) << c.connect_string;
    }
}

}  // namespace
}  // namespace kelstats::db
