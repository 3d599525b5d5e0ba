// Catalogue queries that list what a test database holds, one name per row, for tests that
// read the database through the back end's own client.
#pragma once

#include <string_view>

#include "core/config.hpp"

namespace kelstats::test {

// Every table of the database, by name.
constexpr std::string_view tables_sql(core::DbKind kind) {
    switch (kind) {
        case core::DbKind::Sqlite:
            return "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY 1;";
        case core::DbKind::Mysql:
            return "SELECT table_name FROM information_schema.tables "
                   "WHERE table_schema = DATABASE() ORDER BY 1;";
        case core::DbKind::Postgresql:
            return "SELECT table_name FROM information_schema.tables "
                   "WHERE table_schema = current_schema() ORDER BY 1;";
    }
    return "";
}

// Every index of the database but those that carry a primary key, by name.
constexpr std::string_view indexes_sql(core::DbKind kind) {
    switch (kind) {
        case core::DbKind::Sqlite:
            return "SELECT name FROM sqlite_master WHERE type = 'index' "
                   "AND name NOT LIKE 'sqlite_autoindex%' ORDER BY 1;";
        case core::DbKind::Mysql:
            return "SELECT DISTINCT index_name FROM information_schema.statistics "
                   "WHERE table_schema = DATABASE() AND index_name <> 'PRIMARY' ORDER BY 1;";
        case core::DbKind::Postgresql:
            return "SELECT c.relname FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid "
                   "JOIN pg_namespace n ON n.oid = c.relnamespace "
                   "WHERE n.nspname = current_schema() AND NOT i.indisprimary ORDER BY 1;";
    }
    return "";
}

}  // namespace kelstats::test
