#include "db/migrations/introspection.hpp"

#include <fmt/format.h>

#include "core/log.hpp"

namespace kelstats::db::migrations {

namespace {

tl::expected<bool, Error> positive_count(Engine& engine, const std::string& sql) {
    auto count = engine.fetch_i64(sql);
    if (!count) {
        return tl::unexpected(count.error());
    }
    return *count > 0;
}

}  // namespace

tl::expected<bool, Error> table_exists(Engine& engine, std::string_view table) {
    switch (engine.kind()) {
        case DbKind::Sqlite:
            return positive_count(
                engine,
                fmt::format(
                    "SELECT COUNT(*) as cnt FROM sqlite_master WHERE type='table' AND name='{}'",
                    table));
        case DbKind::Mysql:
            return positive_count(
                engine, fmt::format("SELECT COUNT(*) as cnt FROM information_schema.tables WHERE "
                                    "table_name = '{}' AND table_schema = DATABASE()",
                                    table));
        case DbKind::Postgresql:
            return positive_count(
                engine, fmt::format("SELECT COUNT(*) as cnt FROM information_schema.tables WHERE "
                                    "table_name = '{}' AND table_schema = current_schema()",
                                    table));
    }
    return false;
}

tl::expected<bool, Error> column_exists(Engine& engine, std::string_view table,
                                        std::string_view column) {
    switch (engine.kind()) {
        case DbKind::Sqlite:
            return positive_count(
                engine,
                fmt::format("SELECT COUNT(*) as cnt FROM pragma_table_info('{}') WHERE name = '{}'",
                            table, column));
        case DbKind::Mysql:
            return positive_count(
                engine, fmt::format("SELECT COUNT(*) as cnt FROM information_schema.columns WHERE "
                                    "table_name = '{}' AND column_name = '{}' AND table_schema = "
                                    "DATABASE()",
                                    table, column));
        case DbKind::Postgresql:
            return positive_count(
                engine, fmt::format("SELECT COUNT(*) as cnt FROM information_schema.columns WHERE "
                                    "table_name = '{}' AND column_name = '{}' AND table_schema = "
                                    "current_schema()",
                                    table, column));
    }
    return false;
}

tl::expected<bool, Error> index_exists(Engine& engine, std::string_view table,
                                       std::string_view index) {
    switch (engine.kind()) {
        case DbKind::Sqlite:
            return positive_count(
                engine,
                fmt::format("SELECT COUNT(*) as cnt FROM sqlite_master WHERE type = 'index' "
                            "AND tbl_name = '{}' AND name = '{}'",
                            table, index));
        case DbKind::Mysql:
            return positive_count(
                engine,
                fmt::format("SELECT COUNT(*) as cnt FROM information_schema.statistics WHERE "
                            "table_name = '{}' AND index_name = '{}' AND table_schema = "
                            "DATABASE()",
                            table, index));
        case DbKind::Postgresql:
            return positive_count(
                engine, fmt::format("SELECT COUNT(*) as cnt FROM pg_indexes WHERE tablename = '{}' "
                                    "AND indexname = '{}' AND schemaname = current_schema()",
                                    table, index));
    }
    return false;
}

tl::expected<void, Error> ensure_table(Engine& engine, const TableDef& table) {
    auto exists = table_exists(engine, table.name);
    if (!exists) {
        return tl::unexpected(exists.error());
    }
    if (*exists) {
        return {};
    }
    if (auto created = engine.execute(create_table_sql(table, engine.kind())); !created) {
        return tl::unexpected(created.error());
    }
    for (const IndexDef& index : table.indexes) {
        if (auto made = engine.execute(create_index_sql(table, index)); !made) {
            return tl::unexpected(made.error());
        }
    }
    return {};
}

tl::expected<void, Error> create_missing_tables(Engine& engine) {
    core::log::info(MIGRATIONS_LOG_TARGET, "Creating missing tables (if any)...");
    for (const TableDef& table : TABLE_CATALOGUE) {
        if (auto ensured = ensure_table(engine, table); !ensured) {
            return ensured;
        }
    }
    core::log::info(MIGRATIONS_LOG_TARGET, "Missing tables check complete");
    return {};
}

}  // namespace kelstats::db::migrations
