/*
 * Holds the default SQL that a back end's dialect uses unless it overrides it, and two helpers
 * that judge an old table by its column definitions. The defaults read the old table directly and
 * hand its rows to the caller's consumer in chunks. The helpers read types and nullability from
 * the server's own description of the table, not from its rows.
 */
#include "db/migrations/history_gov/dialect.hpp"

#include <fmt/format.h>

#include <unordered_map>

#include "core/text.hpp"
#include "core/try.hpp"
#include "db/migrations/history_gov/tables.hpp"
#include "db/sql/cell_number.hpp"

namespace kelstats::db::migrations::history_gov {

// The query around it must alias the old table as o.
std::string Dialect::float_value(std::string_view column) const {
    return fmt::format("o.{}", column);
}

std::optional<std::int64_t> Dialect::whole_ts(const RowChunk& chunk, std::size_t row,
                                              std::size_t column) const {
    return integer_at<std::int64_t>(chunk, row, column);
}

tl::expected<void, Error> Dialect::read_in_reading_order(
    Engine& engine, const std::string& old_table, std::string_view staged, std::string_view select,
    std::string_view where, std::uint64_t offset, std::size_t chunk_rows,
    const Engine::ChunkConsumer& consume) const {
    // The select list is evaluated directly on the old table here, so the list of columns to stage
    // is not needed.
    static_cast<void>(staged);
    return engine.read_in_chunks(
        fmt::format("SELECT {} FROM {}{}{} ORDER BY ts, username, server_id{}", select, old_table,
                    where.empty() ? "" : " WHERE ", where,
                    offset == 0 ? std::string() : offset_clause(offset)),
        chunk_rows, consume);
}

// GROUP BY alone promises no order, hence the ORDER BY. Rows with a NULL ts form one group of
// their own.
tl::expected<void, Error> Dialect::read_ts_groups(Engine& engine, const std::string& old_table,
                                                  std::size_t chunk_rows,
                                                  const Engine::ChunkConsumer& consume) const {
    return engine.read_grouped_in_chunks(
        fmt::format("SELECT ts, COUNT(*) FROM {} GROUP BY ts ORDER BY ts", old_table), chunk_rows,
        consume);
}

// MIN skips NULL, so a pair with the stamps NULL, 5 and 9 sorts at 5; only a pair without any
// stamp goes last. Name and server break ties.
std::string Dialect::pairs_sql(const std::string& old_table) const {
    return fmt::format(
        "SELECT username, server_id, MIN(ts), COUNT(*) FROM {} GROUP BY username, server_id "
        "ORDER BY MIN(ts) NULLS LAST, username, server_id",
        old_table);
}

tl::expected<bool, Error> columns_typed(Engine& engine, const std::string& sql,
                                        const ColumnTypeRules& rules) {
    TRY_ASSIGN(const std::vector<TextRow> rows, engine.fetch_rows(sql, {}));
    std::unordered_map<std::string, std::string> types;
    for (const TextRow& row : rows) {
        if (row.size() == 2) {
            // Names and types are stored in lower case but looked up as given, so the column lists
            // and the rules must be in lower case too.
            types[core::ascii_lower(row[0].second)] = core::ascii_lower(row[1].second);
        }
    }
    const auto type_of = [&](std::string_view column) -> std::string {
        auto it = types.find(std::string(column));
        // A missing column yields an empty type, which the rules must refuse for the table to
        // count as unfit.
        return it == types.end() ? std::string() : it->second;
    };
    bool fits = rules.whole(type_of("ts")) && rules.text(type_of("username")) &&
                rules.text(type_of("server_id"));
    for (const std::string_view column : kFloatColumns) {
        fits = fits && rules.floating(type_of(column));
    }
    for (const std::string_view column : kLimitColumns) {
        fits = fits && rules.whole(type_of(column));
    }
    return fits;
}

tl::expected<bool, Error> nullable_in_schema(Engine& engine, std::string_view schema,
                                             const std::string& table,
                                             std::span<const std::string_view> columns) {
    // Builds a quoted list such as 'ts', 'username'. At least one column is needed, since IN () is
    // not valid in MySQL or PostgreSQL.
    std::string names;
    for (const std::string_view column : columns) {
        names += fmt::format("{}'{}'", names.empty() ? "" : ", ", column);
    }
    // The schema goes in unquoted, so it must be an SQL expression or an already quoted literal.
    // Columns that do not exist are not counted and so do not make the answer true.
    return engine
        .fetch_i64(fmt::format(
            "SELECT COUNT(*) FROM information_schema.columns WHERE table_schema = {} AND "
            "table_name = '{}' AND column_name IN ({}) AND is_nullable = 'YES'",
            schema, table, names))
        .map([](std::int64_t n) { return n > 0; });
}

}  // namespace kelstats::db::migrations::history_gov
