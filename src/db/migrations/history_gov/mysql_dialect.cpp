// MySQL and MariaDB: typed columns, NULLs first in reading order, and text compared through
// its collation unless cast to bytes.
#include <fmt/format.h>

#include "db/migrations/history_gov/dialect.hpp"

namespace kelstats::db::migrations::history_gov {

namespace {

class MysqlDialect final : public Dialect {
  public:
    std::string same_value(std::string_view a, std::string_view b) const override {
        return fmt::format("{} <=> {}", a, b);
    }
    std::string plain(std::string_view prefix) const override {
        return fmt::format(
            "{0}ts IS NOT NULL AND {0}username IS NOT NULL AND {0}server_id IS NOT NULL", prefix);
    }
    std::string ranged(std::string_view prefix) const override {
        return fmt::format("{}ts IS NOT NULL", prefix);
    }
    std::string pair_match() const override {
        return "p.username = CAST(CONVERT(o.username USING utf8mb4) AS BINARY) AND "
               "p.server_id = CAST(CONVERT(o.server_id USING utf8mb4) AS BINARY)";
    }
    std::string stored_float(std::string_view column) const override {
        return fmt::format("CAST(o.{} AS FLOAT)", column);  // what a FLOAT column keeps
    }
    // Long enough for any VARCHAR(255) in four-byte characters.
    std::string_view uid_table_text() const override { return "VARBINARY(1024)"; }
    std::string insert_new_keys(std::string_view table, std::string_view columns,
                                std::string_view select) const override {
        // Not INSERT IGNORE, which would also turn a value out of range into a clipped one; a
        // key already held is updated to itself, which changes nothing and counts no row.
        return fmt::format("INSERT INTO {0} ({1}) {2} ON DUPLICATE KEY UPDATE {0}.ts = {0}.ts",
                           table, columns, select);
    }

    tl::expected<bool, Error> converts_columns(Engine& engine,
                                               const std::string& old_table) const override {
        // Whole numbers that fit a signed 64-bit integer, doubles (FLOAT too, which both ways
        // store into a FLOAT), and text that is read as it is stored.
        const ColumnTypeRules rules{
            [](const std::string& type) {
                if (type.find("unsigned") != std::string::npos) {
                    return false;
                }
                for (const std::string_view t :
                     {"tinyint", "smallint", "mediumint", "int", "bigint"}) {
                    if (type == t || type.starts_with(std::string(t) + "(")) {
                        return true;
                    }
                }
                return false;
            },
            [](const std::string& type) {
                return type == "double" || type == "float" || type.starts_with("double(") ||
                       type.starts_with("float(");
            },
            [](const std::string& type) {
                return type.starts_with("varchar(") || type.starts_with("char(");
            }};
        return columns_typed(
            engine,
            fmt::format("SELECT COLUMN_NAME, COLUMN_TYPE FROM information_schema.COLUMNS WHERE "
                        "TABLE_SCHEMA = DATABASE() AND TABLE_NAME = '{}'",
                        old_table),
            rules);
    }
    tl::expected<bool, Error> may_hold_null(
        Engine& engine, const std::string& table,
        std::span<const std::string_view> columns) const override {
        return nullable_in_schema(engine, "DATABASE()", table, columns);
    }
    // NULL time stamps come first, and a NULL name has no place in the ranges' order.
    std::string_view out_of_place_rows() const override {
        return "ts IS NULL OR username IS NULL OR server_id IS NULL";
    }
    std::span<const std::string_view> out_of_place_columns() const override { return kKey; }

  protected:
    std::string offset_clause(std::uint64_t offset) const override {
        return fmt::format(" LIMIT 18446744073709551615 OFFSET {}", offset);
    }

  private:
    static constexpr std::string_view kKey[] = {"ts", "username", "server_id"};
};

}  // namespace

const Dialect& mysql_dialect() {
    static const MysqlDialect dialect;
    return dialect;
}

}  // namespace kelstats::db::migrations::history_gov
