// One SQLite database file, opened with the tool's fixed settings.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <string>

#include "db/drivers/connection.hpp"
#include "db/drivers/statement_cache.hpp"
#include "db/sql/sql_function.hpp"

namespace kelstats::db {

class SqliteConnection {
  public:
    static constexpr DbKind KIND = DbKind::Sqlite;
    // How long a statement waits for a lock another program holds, as the service's programs
    // wait.
    static constexpr std::chrono::milliseconds BUSY_TIMEOUT{5000};

    // Opens (creating when missing) the file at `path`, with a 5 s busy timeout, and applies
    // the per-connection PRAGMAs.
    [[nodiscard]] static DbResult<SqliteConnection> open(const std::string& path);
    // Opens the file at `path` to read only: nothing of it is changed, no PRAGMA is applied
    // but the busy timeout, and a missing file is an error, not made.
    [[nodiscard]] static DbResult<SqliteConnection> open_to_read(const std::string& path);

    // What PRAGMA quick_check found, stopped once `budget` has passed: its lines ("ok" alone
    // for a sound file, as far as it got), and whether it was cut short.
    struct QuickCheck {
        std::vector<std::string> lines;
        bool cut_short = false;
    };
    [[nodiscard]] DbResult<QuickCheck> quick_check(std::chrono::milliseconds budget);

    [[nodiscard]] DbResult<std::uint64_t> execute(std::string_view sql,
                                                  std::span<const SqlParam> params);
    [[nodiscard]] DbResult<std::vector<TextRow>> query(std::string_view sql,
                                                       std::span<const SqlParam> params);
    [[nodiscard]] DbResult<std::int64_t> query_i64(std::string_view sql);
    [[nodiscard]] DbResult<std::optional<std::string>> query_optional_text(std::string_view sql);
    // Steps through the result of `sql`, handing `sink` at most `chunk_rows` rows at a time;
    // the connection may be used by the sink meanwhile.
    [[nodiscard]] DbResult<void> read_in_chunks(std::string_view sql, std::size_t chunk_rows,
                                                const ChunkSink& sink);
    // All rows inserted in one transaction, or none (the transaction is rolled back).
    [[nodiscard]] DbResult<std::uint64_t> bulk_insert(std::string_view table,
                                                      std::span<const std::string_view> columns,
                                                      std::span<const SqlParam> values);
    // Makes `function` callable as `name` with `args` arguments in this connection's SQL, until
    // it is dropped. It may run statements of its own on the connection, but never close or
    // reset the one that calls it.
    [[nodiscard]] DbResult<void> define_function(const std::string& name, int args,
                                                 SqlFunction function);
    [[nodiscard]] DbResult<void> drop_function(const std::string& name, int args);
    // Plain: BEGIN. Checked: BEGIN IMMEDIATE, which takes the file's write lock first, so that
    // what the change checks cannot change before it writes. A look needs none: the file is the
    // one server there is, and a reader holding it would keep every writer from committing.
    [[nodiscard]] DbResult<bool> begin(TransactionKind kind);
    bool in_transaction() const { return sqlite3_get_autocommit(db_.get()) == 0; }
    [[nodiscard]] DbResult<void> commit() { return simple("COMMIT"); }
    [[nodiscard]] DbResult<void> rollback() { return simple("ROLLBACK"); }

  private:
    struct CloseDb {
        void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
    };
    struct Finalize {
        void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
    };
    using StmtPtr = std::unique_ptr<sqlite3_stmt, Finalize>;
    using Cache = StatementCache<StmtPtr>;

    // A statement ready to step: cached when it has parameters (those are the ones run many
    // times), otherwise owned by the caller and finalized after use.
    class Prepared;

    explicit SqliteConnection(sqlite3* db) : db_(db) {}
    [[nodiscard]] DbResult<Prepared> prepare(std::string_view sql,
                                             std::span<const SqlParam> params);
    // `sql` stepped to its first row, whose first column must hold `type`; nothing when
    // there is no row.
    [[nodiscard]] DbResult<std::optional<Prepared>> first_row(std::string_view sql, int type,
                                                              std::string_view type_name);
    [[nodiscard]] DbResult<void> simple(const char* sql);
    // The failure, with its result code and what it means.
    DbError error_text() const;

    std::unique_ptr<sqlite3, CloseDb> db_;
    Cache cache_;
};

static_assert(Connection<SqliteConnection>);

// Runs the six PRAGMAs on a new connection, logging each; never fails.
void apply_sqlite_pragmas(sqlite3* db);

}  // namespace kelstats::db
