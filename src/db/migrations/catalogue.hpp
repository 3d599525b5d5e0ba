// The one description of the statistics database: the seven tables with their columns, keys
// and indexes, the composite indexes every default run adds, and the DDL texts built from
// them, in the executed form (sent to a database) and the printed form (--print-sql).
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "db/migrations/revisions.hpp"

namespace kelstats::db::migrations {

using core::DbKind;

inline constexpr std::string_view MYSQL_TABLE_OPTIONS = " ENGINE=InnoDB DEFAULT CHARSET=utf8";

enum class SqlType { Integer, Floating, BigInt, SmallInt, Varchar32, Varchar255 };

struct ColumnDef {
    std::string_view name;
    SqlType type;
    bool not_null = false;
};

// A single-column index named "ix_" + table + "_" + suffix.
struct IndexDef {
    std::string_view suffix;
    std::string_view column;
};

// What the tool does with a table besides describing it; every list of tables is drawn from
// these, in catalogue order.
enum class TableRole : unsigned {
    Probed = 1u << 0,              // its presence marks a database to upgrade rather than build
    Validated = 1u << 1,           // --validate requires it
    ServerIdRewritten = 1u << 2,   // the identifier flows move its rows to the new identifier
    Dropped = 1u << 3,             // --recreate drops it
    CreatedWhenMissing = 1u << 4,  // --create-missing-tables (and a new database) creates it
    EnsuredByEveryRun = 1u << 5,   // every run creates it when missing, new database or not
};

constexpr unsigned operator|(TableRole a, TableRole b) {
    return static_cast<unsigned>(a) | static_cast<unsigned>(b);
}
constexpr unsigned operator|(unsigned a, TableRole b) {
    return a | static_cast<unsigned>(b);
}

struct TableDef {
    std::string_view name;
    std::span<const ColumnDef> columns;
    std::span<const std::string_view> primary_key;
    std::span<const IndexDef> indexes;
    unsigned roles = 0;  // TableRole bits
    // Indent of the definition lines in the executed CREATE TABLE; the closing parenthesis
    // sits four columns to the left.
    std::size_t executed_indent = 12;
    // Set: the key is written as a named constraint.
    std::string_view primary_key_name = {};

    std::string index_name(const IndexDef& index) const;
    bool has(TableRole role) const { return (roles & static_cast<unsigned>(role)) != 0; }
};

// An index over several columns named "ix_" + table + suffix (the suffix starts with "_").
struct CompositeIndexDef {
    std::string_view table;
    std::string_view suffix;
    std::string_view columns;

    std::string name() const;
};

extern const std::array<TableDef, 7> TABLE_CATALOGUE;
extern const std::array<CompositeIndexDef, 4> COMPOSITE_INDEXES;
extern const TableDef ALEMBIC_VERSION_TABLE;

// The catalogue entry of a table; the name must be one of the catalogue's.
const TableDef& table_def(std::string_view name);

// The tables with `role`: the catalogue's in order, then alembic_version.
std::vector<const TableDef*> tables_with(TableRole role);
std::vector<std::string_view> table_names_with(TableRole role);

std::string_view float_column_type(DbKind kind);
// A column type as the executed DDL writes it.
std::string_view column_type_sql(SqlType type, DbKind kind);
// What follows the closing parenthesis of CREATE TABLE.
std::string_view table_options(DbKind kind);
std::string create_table_sql(const TableDef& table, DbKind kind);
std::string create_index_sql(const TableDef& table, const IndexDef& index);
std::string composite_index_sql(const CompositeIndexDef& index);
std::string alembic_version_sql(DbKind kind);

// The whole schema of one back end as printed: 19 statements separated by empty lines, no
// line break after the last.
std::string schema_sql(DbKind kind);

}  // namespace kelstats::db::migrations
