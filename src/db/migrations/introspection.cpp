/*
 * Turns the back end's counting queries into yes-or-no answers about tables, columns and indexes,
 * and builds tables from their catalogue definitions. The `expect_*` checks compare such an answer
 * with what the caller saw earlier and fail when the two differ. `create_missing_tables` hands
 * each table it is in charge of to `ensure_table`, which looks, looks again inside a transaction,
 * creates the table and then adds its indexes.
 */
#include "db/migrations/introspection.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/try.hpp"
#include "db/sharing/table_change.hpp"

namespace kelstats::db::migrations {

namespace {

const CountingQueries& queries(const Engine& engine) {
    return engine.backend().counting_queries();
}

// A query that fails comes back as an error, never as `false`, so a caller cannot mistake a failed
// look for a missing object.
[[nodiscard]] tl::expected<bool, Error> positive_count(Engine& engine, const std::string& sql) {
    TRY_ASSIGN(const std::int64_t count, engine.fetch_i64(sql));
    return count > 0;
}

}  // namespace

tl::expected<bool, Error> table_exists(Engine& engine, std::string_view table) {
    return positive_count(engine, fmt::format(fmt::runtime(queries(engine).table), table));
}

tl::expected<bool, Error> column_exists(Engine& engine, std::string_view table,
                                        std::string_view column) {
    return positive_count(engine, fmt::format(fmt::runtime(queries(engine).column), table, column));
}

tl::expected<bool, Error> index_exists(Engine& engine, std::string_view table,
                                       std::string_view index) {
    return positive_count(engine, fmt::format(fmt::runtime(queries(engine).index), table, index));
}

namespace {

// Takes the finished look rather than a name, so one check serves tables, columns and indexes. An
// error of the look itself is passed on ahead of the stale() one.
[[nodiscard]] tl::expected<void, Error> expect(tl::expected<bool, Error> found, bool present,
                                               std::string_view what) {
    TRY_ASSIGN(const bool is_present, std::move(found));
    if (is_present != present) {
        return tl::unexpected(stale(what));
    }
    return {};
}

}  // namespace

tl::expected<void, Error> expect_table(Engine& engine, std::string_view table, bool present) {
    return expect(table_exists(engine, table), present, fmt::format("table {}", table));
}

tl::expected<void, Error> expect_column(Engine& engine, std::string_view table,
                                        std::string_view column, bool present) {
    return expect(column_exists(engine, table, column), present,
                  fmt::format("column {} of {}", column, table));
}

tl::expected<void, Error> expect_index(Engine& engine, std::string_view table,
                                       std::string_view index, bool present) {
    return expect(index_exists(engine, table, index), present,
                  fmt::format("index {} of {}", index, table));
}

tl::expected<void, Error> ensure_table(Engine& engine, const TableDef& table) {
    return ensure_table(engine, table, nullptr);
}

// An existing table returns early, before the index loop, so calling this again does not add
// indexes to a table that is already there.
tl::expected<void, Error> ensure_table(Engine& engine, const TableDef& table, RunRecord* record) {
    TRY_ASSIGN(const bool exists, table_exists(engine, table.name));
    if (exists) {
        return {};
    }
    // Tells the two successful ends of the transaction apart: the table was created here, or the
    // second look found it already present.
    bool created = false;
    auto table_made =
        engine.transaction(TransactionKind::Checked, [&]() -> tl::expected<void, Error> {
            // Made meanwhile, or the look was behind: nothing to do.
            auto made = table_exists(engine, table.name);
            // Passes on the error of the second look, or turns "it exists" into plain success by
            // dropping the bool.
            if (!made || *made) {
                return made.map([](bool) {});
            }
            created = true;
            return engine.execute(create_table_sql(table, engine.kind())).map([](std::uint64_t) {});
        });
    // Leaves with the transaction's error, or with success when the table was found after all; in
    // both cases nothing is recorded and no index is created.
    if (!table_made || !created) {
        return table_made;
    }
    // Noted before the indexes, so the record has the new table even when one of its indexes then
    // fails.
    note_step(record, "create_table", table.name);
    // One at a time: a failing index leaves the table and the indexes before it.
    for (const IndexDef& index : table.indexes) {
        TRY(engine.execute(create_index_sql(table, index)));
    }
    return {};
}

// Builds the SQL without running it; a table without indexes gives a single statement.
std::vector<std::string> create_table_statements(const TableDef& table, DbKind kind) {
    std::vector<std::string> statements = {create_table_sql(table, kind)};
    for (const IndexDef& index : table.indexes) {
        statements.push_back(create_index_sql(table, index));
    }
    return statements;
}

namespace {

constexpr std::string_view kCreatingMissing = "Creating missing tables (if any)...";
constexpr std::string_view kMissingChecked = "Missing tables check complete";

}  // namespace

tl::expected<void, Error> create_missing_tables(Engine& engine, RunRecord* record) {
    core::log::info(MIGRATIONS_LOG_TARGET, kCreatingMissing);
    // The first failure ends the loop: tables created before it are not undone here, and the
    // closing log line is not written.
    for (const TableDef* table : tables_with(TableRole::CreatedWhenMissing)) {
        TRY(ensure_table(engine, *table, record));
    }
    core::log::info(MIGRATIONS_LOG_TARGET, kMissingChecked);
    return {};
}

// Uses the same two constants as `create_missing_tables`, so the log reads alike whichever of the
// two ran.
void report_no_missing_tables() {
    core::log::info(MIGRATIONS_LOG_TARGET, kCreatingMissing);
    core::log::info(MIGRATIONS_LOG_TARGET, kMissingChecked);
}

}  // namespace kelstats::db::migrations
