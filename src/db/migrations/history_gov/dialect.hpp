// What the conversion does differently on each back end: the SQL forms of its value rules and
// statements, and the ways each server reads a large table without holding up its writers.
// One implementation per back end (sqlite_dialect.cpp, mysql_dialect.cpp,
// postgres_dialect.cpp), each back end's object giving its own (Backend::conversion_dialect).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "core/error.hpp"
#include "db/engine/engine.hpp"
#include "db/migrations/history_gov/range_plan.hpp"
#include "db/sql/row_chunk.hpp"

namespace kelstats::db::migrations::history_gov {

using core::Error;

// Bounds for the first and the last range of time stamps, which would otherwise have one
// side open: PostgreSQL's planner takes a range open on one side for a third of the table and
// reads all of it.
struct TsSpan {
    std::optional<std::int64_t> least, greatest;
};

class Dialect {
  public:
    virtual ~Dialect() = default;

    // --- The value rules in SQL ----------------------------------------------------------

    // `a` and `b` hold the same value, NULL included.
    virtual std::string same_value(std::string_view a, std::string_view b) const = 0;
    // The row's values are of the types the server converts exactly as the tool does; the
    // others are the tool's. `prefix` qualifies the old table's columns.
    virtual std::string plain(std::string_view prefix) const = 0;
    // The row's time stamp is a whole number, and so falls into one of the ranges.
    virtual std::string ranged(std::string_view prefix) const = 0;
    // The uid table's row `p` is the pair of the old row `o`.
    virtual std::string pair_match() const {
        return "p.username = o.username AND p.server_id = o.server_id";
    }
    // The new table's value of float column `column` of the old row `o`, and what the new
    // table keeps of it.
    virtual std::string float_value(std::string_view column) const;
    virtual std::string stored_float(std::string_view column) const { return float_value(column); }
    // The uid table's text columns, compared byte for byte, as the tool's look-up compares them.
    virtual std::string_view uid_table_text() const { return "TEXT"; }
    // The rows of `select` inserted into `table` (`columns`), leaving every key the table
    // holds already as it is.
    virtual std::string insert_new_keys(std::string_view table, std::string_view columns,
                                        std::string_view select) const = 0;
    // Each row's own types decide what it converts to (SQLite, whose columns take any value):
    // nothing about the old table's rows follows from its definition.
    virtual bool typed_by_row() const { return false; }
    // Where the old rows' time stamps that are not whole numbers go in the ranges.
    virtual NotWhole not_whole() const { return NotWhole::InRange; }
    // The time stamp of a read row as a whole number, if it is one.
    virtual std::optional<std::int64_t> whole_ts(const RowChunk& chunk, std::size_t row,
                                                 std::size_t column) const;

    // --- Reading the old table -----------------------------------------------------------

    // Runs `work`, which sorts or groups a large table, where the server's temporary data may
    // grow that large.
    [[nodiscard]] virtual tl::expected<void, Error> with_temp_on_disk(
        Engine& engine, const std::function<tl::expected<void, Error>()>& work) const {
        static_cast<void>(engine);
        return work();
    }
    // Reads `select` (expressions over `staged`, a list of the old table's columns that holds
    // ts, username and server_id) of the rows that `where` selects (all when empty), in
    // reading order (ts, username, server_id) from position `offset` on, `chunk_rows` at a
    // time; `consume` may write meanwhile.
    [[nodiscard]] virtual tl::expected<void, Error> read_in_reading_order(
        Engine& engine, const std::string& old_table, std::string_view staged,
        std::string_view select, std::string_view where, std::uint64_t offset,
        std::size_t chunk_rows, const Engine::ChunkConsumer& consume) const;
    // The old table's number of rows of each time stamp (`ts, COUNT(*)`), in time stamp order.
    [[nodiscard]] virtual tl::expected<void, Error> read_ts_groups(
        Engine& engine, const std::string& old_table, std::size_t chunk_rows,
        const Engine::ChunkConsumer& consume) const;
    // The pairs are read grouped by the server (`pairs_sql`) rather than from every row in
    // reading order: where a hash aggregate beats sending every row. Elsewhere grouping sorts
    // or hashes every row into a work table, which costs more than a read in the key's order,
    // and a pair taken at its first row in reading order is by definition where the tool's
    // copy meets it.
    virtual bool groups_pairs() const { return false; }
    // The pairs in the order the tool's copy meets them (at their first row in reading
    // order), each with the time stamp of that row and its number of rows.
    std::string pairs_sql(const std::string& old_table) const;
    // Prepares the server for reading the old table by ranges after the uid table is filled,
    // and gives the bounds of the first and last range.
    [[nodiscard]] virtual tl::expected<TsSpan, Error> prepare_ranges(
        Engine& engine, const std::string& old_table) const {
        static_cast<void>(engine);
        static_cast<void>(old_table);
        return TsSpan{};
    }
    // Makes sure the server has statistics of `table`, which it plans the reads of by.
    [[nodiscard]] virtual tl::expected<void, Error> analyse_if_never(
        Engine& engine, const std::string& table) const {
        static_cast<void>(engine);
        static_cast<void>(table);
        return {};
    }

    // --- What the old table allows ---------------------------------------------------------

    // The old table has every column, with types whose values the server converts as the
    // tool would (where each row's types decide: every column).
    [[nodiscard]] virtual tl::expected<bool, Error> converts_columns(
        Engine& engine, const std::string& old_table) const = 0;
    // Whether the definition of `table` lets any of `columns` hold NULL (where each row
    // decides: true).
    [[nodiscard]] virtual tl::expected<bool, Error> may_hold_null(
        Engine& engine, const std::string& table,
        std::span<const std::string_view> columns) const = 0;
    // The old rows the ranges cannot hold in their reading place, and the key columns whose
    // definition may rule them out.
    virtual std::string_view out_of_place_rows() const = 0;
    virtual std::span<const std::string_view> out_of_place_columns() const = 0;

    // --- The rest ------------------------------------------------------------------------

    // The server's statements take the uids from a function of the tool's (SQLite, which runs
    // it in this process) rather than a table of them filled before.
    virtual bool uids_by_function() const { return false; }
    // The new table is created with its composite index, so that the index grows with the
    // copy instead of being built after it in one long transaction.
    virtual bool indexes_with_table() const { return false; }
    // Runs `drop`, which drops a large table.
    [[nodiscard]] virtual tl::expected<void, Error> with_fast_drop(
        Engine& engine, const std::function<tl::expected<void, Error>()>& drop) const {
        static_cast<void>(engine);
        return drop();
    }

  protected:
    // Skips the first `offset` rows of a query, with no limit.
    virtual std::string offset_clause(std::uint64_t offset) const = 0;
};

const Dialect& sqlite_dialect();
const Dialect& mysql_dialect();
const Dialect& postgres_dialect();

// The server's tables of column types as `converts_columns` reads them on MySQL and
// PostgreSQL: whether `sql` (column name, type) gives every column a type the predicates take.
struct ColumnTypeRules {
    std::function<bool(const std::string&)> whole, floating, text;
};
[[nodiscard]] tl::expected<bool, Error> columns_typed(Engine& engine, const std::string& sql,
                                                      const ColumnTypeRules& rules);
// `may_hold_null` through information_schema, whose schema is `schema`.
[[nodiscard]] tl::expected<bool, Error> nullable_in_schema(
    Engine& engine, std::string_view schema, const std::string& table,
    std::span<const std::string_view> columns);

}  // namespace kelstats::db::migrations::history_gov
