// SQLite: every column takes any value, so each row's own types decide; a reader keeps every
// other writer of the database from committing for as long as it reads, so large reads go in
// short statements; and the tool's code runs in the server.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <vector>

#include "core/try.hpp"
#include "db/drivers/sqlite_type_bits.hpp"
#include "db/engine/session_setting.hpp"
#include "db/migrations/history_gov/dialect.hpp"
#include "db/migrations/history_gov/tables.hpp"
#include "db/migrations/introspection.hpp"

namespace kelstats::db::migrations::history_gov {

namespace {

// The connection's own tables of the old rows to read, in its temporary database: as they come,
// then in reading order, numbered by rowid. Their columns have no type, so that every value
// keeps the storage class it had.
constexpr std::string_view kReadingCopy = "kelstats_history_gov_unordered";
constexpr std::string_view kReadingOrder = "kelstats_history_gov_reading";

// Rows of the old table copied per statement, each a short read of the database.
constexpr std::int64_t kRowidsPerSlice = 50000;

tl::expected<void, Error> run_all(Engine& engine, std::initializer_list<std::string> statements) {
    for (const std::string& sql : statements) {
        TRY(engine.execute(sql));
    }
    return {};
}

tl::expected<void, Error> copy_for_reading(Engine& engine, const std::string& old_table,
                                           std::string_view staged, std::string_view where) {
    if (auto r = run_all(engine, {fmt::format("DROP TABLE IF EXISTS temp.{}", kReadingCopy),
                                  fmt::format("DROP TABLE IF EXISTS temp.{}", kReadingOrder),
                                  fmt::format("CREATE TEMP TABLE {} ({})", kReadingCopy, staged),
                                  fmt::format("CREATE TEMP TABLE {} ({})", kReadingOrder, staged)});
        !r) {
        return r;
    }
    TRY_ASSIGN(const std::int64_t last,
               engine.fetch_i64(fmt::format("SELECT COALESCE(MAX(rowid), 0) FROM {}", old_table)));
    const std::string filter = where.empty() ? std::string() : fmt::format(" AND ({})", where);
    for (std::int64_t from = 0; from < last; from += kRowidsPerSlice) {
        const SqlParam bounds[] = {SqlParam::Int(from), SqlParam::Int(from + kRowidsPerSlice)};
        TRY(engine.execute_with_params(
            fmt::format("INSERT INTO temp.{0} ({1}) SELECT {1} FROM {2} WHERE rowid > ? AND "
                        "rowid <= ?{3}",
                        kReadingCopy, staged, old_table, filter),
            bounds));
    }
    // Sorted within the temporary database, which holds no lock of the database's.
    return run_all(engine, {fmt::format("INSERT INTO temp.{0} SELECT * FROM temp.{1} ORDER BY ts, "
                                        "username, server_id",
                                        kReadingOrder, kReadingCopy),
                            fmt::format("DROP TABLE temp.{}", kReadingCopy)});
}

class SqliteDialect final : public Dialect {
  public:
    std::string same_value(std::string_view a, std::string_view b) const override {
        return fmt::format("{} IS {}", a, b);
    }
    std::string plain(std::string_view prefix) const override {
        using namespace storage_class;
        std::vector<TypedColumn> columns = {
            {fmt::format("{}ts", prefix), kInteger},
            {fmt::format("{}username", prefix), kText},
            {fmt::format("{}server_id", prefix), kText},
        };
        for (const std::string_view column : kFloatColumns) {
            columns.push_back({fmt::format("{}{}", prefix, column), kInteger | kReal | kNull});
        }
        for (const std::string_view column : kLimitColumns) {
            columns.push_back({fmt::format("{}{}", prefix, column), kInteger | kNull});
        }
        return types_allowed_sql(columns);
    }
    std::string ranged(std::string_view prefix) const override {
        return fmt::format("typeof({}ts) = 'integer'", prefix);
    }
    std::string float_value(std::string_view column) const override {
        return fmt::format("CAST(o.{} AS REAL)", column);
    }
    std::string insert_new_keys(std::string_view table, std::string_view columns,
                                std::string_view select) const override {
        return fmt::format("INSERT OR IGNORE INTO {} ({}) {}", table, columns, select);
    }
    bool typed_by_row() const override { return true; }
    // A NULL, a fraction or a text is no whole time stamp, whatever its text.
    std::optional<std::int64_t> whole_ts(const RowChunk& chunk, std::size_t row,
                                         std::size_t column) const override {
        const RowChunk::Number number = chunk.number(row, column);
        return number.kind == RowChunk::Number::Kind::Integer ? std::optional(number.integer)
                                                              : std::nullopt;
    }

    // SQLite keeps the tool's temporary data in memory, where sorting an old table that lacks
    // the index giving the order would hold hundreds of megabytes.
    tl::expected<void, Error> with_temp_on_disk(
        Engine& engine, const std::function<tl::expected<void, Error>()>& work) const override {
        TRY_ASSIGN(const std::int64_t current, engine.fetch_i64("PRAGMA temp_store"));
        return with_setting(engine, "PRAGMA temp_store = FILE",
                            fmt::format("PRAGMA temp_store = {}", current), work);
    }

    // The rows are first copied, a slice of the table per statement, into a table of the
    // connection's own temporary database, and read from that.
    tl::expected<void, Error> read_in_reading_order(
        Engine& engine, const std::string& old_table, std::string_view staged,
        std::string_view select, std::string_view where, std::uint64_t offset,
        std::size_t chunk_rows, const Engine::ChunkConsumer& consume) const override {
        return with_temp_on_disk(engine, [&]() -> tl::expected<void, Error> {
            if (auto r = copy_for_reading(engine, old_table, staged, where); !r) {
                return r;
            }
            // A statement per chunk, done before the chunk is handed on: while one of its
            // statements is under way, SQLite lets a connection that must wait to write fail at
            // once rather than wait.
            tl::expected<void, Error> read;
            for (std::uint64_t after = offset;; after += chunk_rows) {
                std::size_t got = 0;
                read = engine.read_in_chunks(
                    fmt::format("SELECT {} FROM temp.{} WHERE rowid > {} ORDER BY rowid LIMIT {}",
                                select, kReadingOrder, after, chunk_rows),
                    chunk_rows + 1, [&](const RowChunk& chunk) {
                        got = chunk.rows;
                        return consume(chunk);
                    });
                if (!read || got < chunk_rows) {
                    break;
                }
            }
            auto dropped = engine.execute(fmt::format("DROP TABLE temp.{}", kReadingOrder));
            if (read && !dropped) {
                return tl::unexpected(dropped.error());
            }
            return read;
        });
    }

    // The groups come a slice per statement, each going on after the last whole time stamp
    // read and sized to take about a quarter of a second. A slice that ends on a time stamp
    // that is not a whole number (SQLite orders NULL, numbers, then text) is followed by the
    // rest in one statement.
    tl::expected<void, Error> read_ts_groups(Engine& engine, const std::string& old_table,
                                             std::size_t chunk_rows,
                                             const Engine::ChunkConsumer& consume) const override {
        const std::string groups =
            fmt::format("SELECT ts, COUNT(*) FROM {}{{}} GROUP BY ts ORDER BY ts", old_table);
        using Clock = std::chrono::steady_clock;
        constexpr std::chrono::duration<double> kSlice = std::chrono::milliseconds(250);
        std::uint64_t limit = 1000;
        std::uint64_t read_so_far = 0;
        std::optional<std::int64_t> after;  // the last time stamp read, when whole
        while (true) {
            std::uint64_t got = 0;
            bool whole = true;
            const Clock::time_point started = Clock::now();
            auto read = engine.read_in_chunks(
                fmt::format("{} LIMIT {}",
                            fmt::format(fmt::runtime(groups),
                                        after ? fmt::format(" WHERE ts > {}", *after) : ""),
                            limit),
                chunk_rows, [&](const RowChunk& chunk) -> tl::expected<void, Error> {
                    got += chunk.rows;
                    if (chunk.rows > 0) {
                        const RowChunk::Number last = chunk.number(chunk.rows - 1, 0);
                        whole = last.kind == RowChunk::Number::Kind::Integer;
                        after = last.integer;
                    }
                    return consume(chunk);
                });
            if (!read) {
                return read;
            }
            read_so_far += got;
            if (got < limit) {
                return {};
            }
            if (!whole) {
                return engine.read_in_chunks(
                    fmt::format("{}{}", fmt::format(fmt::runtime(groups), ""),
                                offset_clause(read_so_far)),
                    chunk_rows, consume);
            }
            const double took =
                std::max(1e-3, std::chrono::duration<double>(Clock::now() - started).count());
            limit = std::clamp<std::uint64_t>(
                static_cast<std::uint64_t>(static_cast<double>(limit) * kSlice.count() / took), 100,
                1000000);
        }
    }

    tl::expected<bool, Error> converts_columns(Engine& engine,
                                               const std::string& old_table) const override {
        std::vector<std::string_view> columns = {"ts", "username", "server_id"};
        columns.insert(columns.end(), std::begin(kFloatColumns), std::end(kFloatColumns));
        columns.insert(columns.end(), std::begin(kLimitColumns), std::end(kLimitColumns));
        for (const std::string_view column : columns) {
            auto exists = column_exists(engine, old_table, column);
            if (!exists || !*exists) {
                return exists ? tl::expected<bool, Error>(false) : tl::unexpected(exists.error());
            }
        }
        return true;
    }
    tl::expected<bool, Error> may_hold_null(Engine&, const std::string&,
                                            std::span<const std::string_view>) const override {
        return true;  // key columns may hold NULL unless declared otherwise: the rows decide
    }
    // NULL time stamps come first.
    std::string_view out_of_place_rows() const override { return "ts IS NULL"; }
    std::span<const std::string_view> out_of_place_columns() const override { return {}; }

    bool uids_by_function() const override { return true; }
    // An index added after the copy would be built in one transaction as long as the whole
    // table's build, holding every other writer off.
    bool indexes_with_table() const override { return true; }

    // Debian's SQLite overwrites every freed page with zeros by default, which makes dropping a
    // large table cost as much as writing it again. FAST still clears the content left on the
    // table's pages and frees them without that write; the rows are in the new table anyway.
    tl::expected<void, Error> with_fast_drop(
        Engine& engine, const std::function<tl::expected<void, Error>()>& drop) const override {
        TRY_ASSIGN(const std::int64_t secure, engine.fetch_i64("PRAGMA secure_delete"));
        if (secure != 1) {
            return drop();
        }
        return with_setting(engine, "PRAGMA secure_delete = FAST", "PRAGMA secure_delete = ON",
                            drop);
    }

  protected:
    std::string offset_clause(std::uint64_t offset) const override {
        return fmt::format(" LIMIT -1 OFFSET {}", offset);
    }
};

}  // namespace

const Dialect& sqlite_dialect() {
    static const SqliteDialect dialect;
    return dialect;
}

}  // namespace kelstats::db::migrations::history_gov
