// Questions about the structure of the open database, and creation of the catalogue's
// missing tables. Every schema step asks first and acts only when its change is missing.
#pragma once

#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "db/engine/engine.hpp"
#include "db/log_targets.hpp"
#include "db/migrations/catalogue.hpp"
#include "db/run_record.hpp"

namespace kelstats::db::migrations {

// The names passed in are the catalogue's own and a few fixed ones; they are written into
// the counting queries as they are, so nothing from outside the tool may reach them.
[[nodiscard]] tl::expected<bool, Error> table_exists(Engine& engine, std::string_view table);
[[nodiscard]] tl::expected<bool, Error> column_exists(Engine& engine, std::string_view table,
                                                      std::string_view column);
[[nodiscard]] tl::expected<bool, Error> index_exists(Engine& engine, std::string_view table,
                                                     std::string_view index);

// What a change checks again right before it acts, in its own transaction where it has one:
// that the table (its column, its index) is `present` or not, as its look found; a stale()
// error otherwise.
[[nodiscard]] tl::expected<void, Error> expect_table(Engine& engine, std::string_view table,
                                                     bool present);
[[nodiscard]] tl::expected<void, Error> expect_column(Engine& engine, std::string_view table,
                                                      std::string_view column, bool present);
[[nodiscard]] tl::expected<void, Error> expect_index(Engine& engine, std::string_view table,
                                                     std::string_view index, bool present);

// Creates the table with its indexes when it does not exist; an existing table is left as
// it is, whatever its columns and indexes. Where schema changes can be one transaction, the
// table and its indexes are created in one, after checking again that the table is missing.
[[nodiscard]] tl::expected<void, Error> ensure_table(Engine& engine, const TableDef& table);
// The same, telling `record` (when given) of a table it created.
[[nodiscard]] tl::expected<void, Error> ensure_table(Engine& engine, const TableDef& table,
                                                     RunRecord* record);

// The statements that create the table and then its indexes, in catalogue order.
std::vector<std::string> create_table_statements(const TableDef& table, DbKind kind);

// Ensures every table the catalogue creates when missing, in catalogue order.
[[nodiscard]] tl::expected<void, Error> create_missing_tables(Engine& engine,
                                                              RunRecord* record = nullptr);

// What create_missing_tables says on a database that has every table, for a run that found so
// by looking and so creates nothing.
void report_no_missing_tables();

}  // namespace kelstats::db::migrations
