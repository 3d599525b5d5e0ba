// The service's configuration file: key=value lines read into `Config`, with defaults and
// validation.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "core/error.hpp"

namespace kelstats::core {

inline constexpr std::string_view CONFIG_PATH = "/etc/sysconfig/kelstats2";
inline constexpr std::string_view READONLY_SUFFIX = ".readonly";
inline constexpr std::array<std::string_view, 2> MYSQL_SOCKET_CANDIDATES = {
    "/var/lib/mysql/mysql.sock",
    "/var/run/mysqld/mysqld.sock",
};
inline constexpr std::string_view CONFIG_LOG_TARGET = "kelstats_core::config";

// The back ends. A switch over DbKind has no `default:` (the build makes a missing case an
// error), so a new kind does not compile until every place that tells kinds apart handles it.
enum class DbKind { Sqlite, Mysql, Postgresql };

// "Sqlite", "Mysql" or "Postgresql".
constexpr std::string_view db_kind_name(DbKind kind) {
    switch (kind) {
        case DbKind::Sqlite:
            return "Sqlite";
        case DbKind::Mysql:
            return "Mysql";
        case DbKind::Postgresql:
            return "Postgresql";
    }
    return "";
}

// Every kind, for code that walks them all.
inline constexpr std::array<DbKind, 3> ALL_DB_KINDS = {DbKind::Sqlite, DbKind::Mysql,
                                                       DbKind::Postgresql};
// The kinds are numbered from 0 without gaps, so the list names them all exactly when the
// value just past its length is no kind at all.
static_assert(db_kind_name(static_cast<DbKind>(ALL_DB_KINDS.size())).empty(),
              "ALL_DB_KINDS misses a kind");

struct Config {
    std::string connect_string = "localhost/kelstats2";
    std::string db_name = "kelstats2";
    std::string sqlite_db_path = "/var/kel/kelstats2.db";
    std::string server_id = "localhost";
    std::string plugins = "/usr/share/kel-stats/plugins";
    std::string mode = "v1";
    std::string governor_mode = "none";
    std::string log_level = "info";
    std::string env = "production";
    std::map<std::string, std::string> raw_entries;
    std::uint64_t db_timeout = 60;
    std::uint64_t timeout = 5;
    std::uint64_t interval = 5;
    std::uint64_t aggregation_period = 60;
    std::int64_t period_between_incidents = 300;
    std::int64_t max_snapshots_per_incident = 10;
    std::int64_t snapshots_per_minute = 2;
    std::uint32_t keep_history_days = 30;
    std::int32_t compresslevel = 1;
    bool collect_usernames = false;
    bool normalized_user_cpu = true;
    bool use_big_uids = false;
    bool hide_kel_more_than_maxuid = true;
    bool disable_mysql_snapshots = false;
    bool disable_snapshots = false;
    DbKind db_type = DbKind::Sqlite;
    std::optional<bool> litespeed;

    bool operator==(const Config&) const = default;
};

Config default_config();

// Turns the text of a configuration file into a `Config`; the first bad value ends the parse
// with an Error of kind Config.
[[nodiscard]] tl::expected<Config, Error> parse_config(std::string_view text);

}  // namespace kelstats::core
