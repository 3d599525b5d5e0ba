// The MySQL connection address taken apart for the client library, which wants its pieces
// one by one rather than as an address.
#pragma once

#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace kelstats::core {

// What a "mysql://user:password@host:port/database" address says; the password and names
// are percent-decoded.
struct MysqlOptions {
    std::string user;
    std::string password;
    std::string host;
    unsigned port = 3306;
    std::string database;
    std::string socket;  // when set, connect through this local socket instead of TCP
};

tl::expected<MysqlOptions, std::string> parse_mysql_url(std::string_view url);

}  // namespace kelstats::core
