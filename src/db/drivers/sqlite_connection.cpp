/*
 * Runs SQL on one SQLite database file through SQLite's C interface and turns the results into
 * text rows, single values or row chunks. The ordinary reads and writes get their statement from
 * one place, which compiles it or borrows it from a cache, binds the parameters, and wraps it so
 * that a borrowed statement goes back idle when the caller is done. The bulk insert and the
 * integrity check compile their own statements instead. Failures after opening are mostly read
 * from the connection's last error, so that reading has to come before any other SQLite call on
 * the same connection. C++ functions can also be lent to SQL, and then SQLite owns them.
 */
#include "db/drivers/sqlite_connection.hpp"

#include <fmt/format.h>

#include <charconv>
#include <new>

#include "core/log.hpp"
#include "core/try.hpp"
#include "db/drivers/chunked_read.hpp"
#include "db/drivers/sqlite_type_bits.hpp"
#include "db/drivers/transaction.hpp"
#include "db/log_targets.hpp"
#include "db/sql/insert_sql.hpp"
#include "db/sql/value_text.hpp"

namespace kelstats::db {

namespace {

// Rows per multi-row INSERT: far fewer statement runs than rows, and 640 parameters, well
// inside SQLite's limit.
constexpr std::size_t kRowsPerInsert = 256;

struct Pragma {
    // Used in log lines only; the setting itself is made by running the SQL beside it.
    const char* name;
    const char* sql;
};

// Durability over speed: a rollback journal, full syncs, and a bounded wait for a lock that
// another program of the service holds.
constexpr Pragma kPragmas[] = {
    {"journal_mode", "PRAGMA journal_mode = DELETE"},
    {"synchronous", "PRAGMA synchronous = FULL"},
    {"cache_size", "PRAGMA cache_size = -16000"},
    {"busy_timeout", "PRAGMA busy_timeout = 5000"},
    {"temp_store", "PRAGMA temp_store = MEMORY"},
    {"optimize", "PRAGMA optimize"},
};

// The storage class is asked for first, because SQLite converts a value on request and would hand
// out a number for text or text for a number without complaint.
std::string column_text(sqlite3_stmt* stmt, int i) {
    switch (sqlite3_column_type(stmt, i)) {
        case SQLITE_INTEGER:
            return std::to_string(sqlite3_column_int64(stmt, i));
        case SQLITE_FLOAT:
            return float_text(sqlite3_column_double(stmt, i));
        case SQLITE_TEXT: {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
            // The length comes from SQLite rather than from a terminator, so text with a zero byte
            // inside is kept whole. It is asked for after the text was fetched, since fetching can
            // convert the value and change its size.
            return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
        }
        default:
            return NULL_TEXT;  // NULL and blobs
    }
}

// Words for the error message of first_row(), which compares the class found with the one the
// caller needs.
std::string_view storage_class_name(int type) {
    switch (type) {
        case SQLITE_INTEGER:
            return "INTEGER";
        case SQLITE_FLOAT:
            return "REAL";
        case SQLITE_TEXT:
            return "TEXT";
        case SQLITE_BLOB:
            return "BLOB";
        default:
            return "NULL";
    }
}

// Stops at the first value SQLite refuses and leaves the earlier ones bound; the caller must then
// read error_text() before anything else. Parameters of the statement beyond the end of `params`
// are not touched, so after cleared bindings they read as NULL.
bool bind(sqlite3_stmt* s, std::span<const SqlParam> params) {
    for (std::size_t i = 0; i < params.size(); ++i) {
        // SQLite numbers parameters from 1: params[0] goes to the first placeholder.
        const int index = static_cast<int>(i) + 1;
        int rc = SQLITE_OK;
        if (const auto* v = std::get_if<std::int64_t>(&params[i].value)) {
            rc = sqlite3_bind_int64(s, index, *v);
        } else if (const auto* d = std::get_if<double>(&params[i].value)) {
            rc = sqlite3_bind_double(s, index, *d);
        } else if (const auto* t = std::get_if<std::string>(&params[i].value)) {
            // The parameters outlive every step of the statement, and its bindings are cleared
            // before they go, so SQLite need not copy them.
            rc = sqlite3_bind_text64(s, index, t->data(), t->size(), SQLITE_STATIC, SQLITE_UTF8);
        } else {
            rc = sqlite3_bind_null(s, index);
        }
        if (rc != SQLITE_OK) {
            return false;
        }
    }
    return true;
}

// Puts a value into the chunk: numbers as numbers, text as text, everything else "NULL".
void put_column(sqlite3_stmt* stmt, int i, RowChunk& chunk, std::size_t row) {
    // The class decides the setter, as in column_text(), but numbers stay unformatted here. A text
    // value is passed as a view into the statement's own memory, which SQLite keeps valid only
    // until the next step.
    const auto column = static_cast<std::size_t>(i);
    switch (sqlite3_column_type(stmt, i)) {
        case SQLITE_INTEGER:
            chunk.set_integer(row, column, sqlite3_column_int64(stmt, i));
            return;
        case SQLITE_FLOAT:
            chunk.set_real(row, column, sqlite3_column_double(stmt, i));
            return;
        case SQLITE_TEXT:
            chunk.set_text(
                row, column,
                std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)),
                                 static_cast<std::size_t>(sqlite3_column_bytes(stmt, i))));
            return;
        default:
            chunk.set_text(row, column, NULL_TEXT);
            return;
    }
}

}  // namespace

// A statement ready to step, either borrowed from the cache or owned by this object. `stmt_` is
// the one to use in both cases, and `owned_` is set only in the second, which is how the
// destructor tells them apart.
class SqliteConnection::Prepared {
  public:
    Prepared(sqlite3_stmt* cached) : stmt_(cached) {}
    // `stmt_` is declared before `owned_` and so is initialised first, while `owned` still holds
    // the pointer. With the two members swapped, get() would be called on an emptied pointer.
    Prepared(StmtPtr owned) : stmt_(owned.get()), owned_(std::move(owned)) {}
    // The source must forget its statement: otherwise its destructor would reset a borrowed one
    // and clear the bindings that the new holder is about to use, as when prepare() returns its
    // result.
    Prepared(Prepared&& other) noexcept
        : stmt_(std::exchange(other.stmt_, nullptr)), owned_(std::move(other.owned_)) {}
    Prepared(const Prepared&) = delete;
    Prepared& operator=(const Prepared&) = delete;
    Prepared& operator=(Prepared&&) = delete;
    ~Prepared() {
        // Only a borrowed statement needs tidying, since it lives on in the cache. The reset ends
        // its run, so that it holds no lock and can be bound again, and the clearing drops its
        // pointers to the caller's strings, which bind() did not have copied. An owned statement
        // goes away with `owned_`.
        if (stmt_ != nullptr && !owned_) {
            sqlite3_reset(stmt_);
            sqlite3_clear_bindings(stmt_);
        }
    }
    sqlite3_stmt* get() const { return stmt_; }

  private:
    sqlite3_stmt* stmt_;
    StmtPtr owned_;
};

// Describes the most recent failed call on this connection. Any SQLite call made in between can
// replace the code and message, so callers take this before they reset a statement or run another.
DbError SqliteConnection::error_text() const {
    const int code = sqlite3_errcode(db_.get());
    DbFailure kind = DbFailure::Other;
    // The primary code: the connection reports no extended ones.
    switch (code & 0xff) {
        case SQLITE_BUSY:  // the busy timeout ran out
            kind = DbFailure::Busy;
            break;
        case SQLITE_READONLY:
            kind = DbFailure::ReadOnly;
            break;
        default:
            break;
    }
    // The number goes along as text beside the kind: a lock that could not be had gives code 5, so
    // "5" and Busy.
    return DbError(sqlite3_errmsg(db_.get()), std::to_string(code), kind);
}

// Returns whether a transaction was opened, so that the caller knows if there is one to end.
DbResult<bool> SqliteConnection::begin(TransactionKind kind) {
    switch (kind) {
        case TransactionKind::Plain:
            // A plain BEGIN takes no lock yet; the first read or write does, so a busy database
            // shows up at that statement and not here.
            return simple("BEGIN").map([] { return true; });
        case TransactionKind::Checked:
            // IMMEDIATE takes the write lock at once. What is read inside the transaction can then
            // not be changed by another connection before the write that depends on it, and a busy
            // database fails here, before any work is done.
            return simple("BEGIN IMMEDIATE").map([] { return true; });
        case TransactionKind::Look:
            // Nothing is opened for a look on SQLite, and false says so.
            return false;
    }
    return false;
}

DbResult<SqliteConnection> SqliteConnection::open(const std::string& path) {
    // SQLite counts every allocation under a global mutex unless told not to; nothing here
    // reads those counts. The setting only takes before the library is first used.
    static const bool configured = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
    (void)configured;
    sqlite3* raw = nullptr;
    const int rc =
        sqlite3_open_v2(path.c_str(), &raw,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    // SQLite usually hands out a handle even when opening fails, and it has to be closed. It is
    // therefore owned before `rc` is looked at, and the message can still be read from it. The
    // handle is null only when there was no memory for it, and then the text comes from the code
    // alone.
    std::unique_ptr<sqlite3, CloseDb> db(raw);
    if (rc != SQLITE_OK) {
        return tl::unexpected(std::string(db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc)));
    }
    sqlite3_extended_result_codes(db.get(), 0);
    // Holds until apply_sqlite_pragmas() below, whose list sets the same timeout again to 5000 ms.
    // A different wait for connections opened here has to be changed in both places.
    sqlite3_busy_timeout(db.get(), static_cast<int>(BUSY_TIMEOUT.count()));
    if (register_type_bits(db.get()) != SQLITE_OK) {
        return tl::unexpected(std::string(sqlite3_errmsg(db.get())));
    }
    apply_sqlite_pragmas(db.get());
    return SqliteConnection(db.release());
}

DbResult<SqliteConnection> SqliteConnection::open_to_read(const std::string& path) {
    sqlite3* raw = nullptr;
    const int rc =
        sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    std::unique_ptr<sqlite3, CloseDb> db(raw);
    if (rc != SQLITE_OK) {
        return tl::unexpected(std::string(db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc)));
    }
    sqlite3_extended_result_codes(db.get(), 0);
    sqlite3_busy_timeout(db.get(), static_cast<int>(BUSY_TIMEOUT.count()));
    if (register_type_bits(db.get()) != SQLITE_OK) {
        return tl::unexpected(std::string(sqlite3_errmsg(db.get())));
    }
    return SqliteConnection(db.release());
}

DbResult<SqliteConnection::QuickCheck> SqliteConnection::quick_check(
    std::chrono::milliseconds budget) {
    // The check reads every page; on a large file it is stopped at the budget, which the
    // progress handler looks at every few thousand steps of the virtual machine.
    const auto deadline = std::chrono::steady_clock::now() + budget;
    // Shared with the progress handler through a plain pointer to this local object, so the
    // handler must be removed before the method returns.
    struct Watch {
        std::chrono::steady_clock::time_point deadline;
        bool expired = false;
    } watch{deadline};
    sqlite3_progress_handler(
        db_.get(), 10000,
        [](void* data) {
            auto* w = static_cast<Watch*>(data);
            // Once expired it stays so, and the non-zero return makes SQLite abandon the running
            // step with an interrupt error.
            w->expired = w->expired || std::chrono::steady_clock::now() >= w->deadline;
            return w->expired ? 1 : 0;
        },
        &watch);
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db_.get(), "PRAGMA quick_check", -1, &raw, nullptr);
    const StmtPtr stmt(raw);
    QuickCheck check;
    // The OK of a successful prepare lets the first step happen, and each row leads to another. A
    // failed prepare skips the loop with its error still in `rc`, and the null statement is not
    // stepped.
    while (rc == SQLITE_OK || rc == SQLITE_ROW) {
        rc = sqlite3_step(stmt.get());
        if (rc == SQLITE_ROW) {
            check.lines.push_back(column_text(stmt.get(), 0));
        }
    }
    // Has to happen on the way out in every case: left in place, the handler would read `watch`
    // after its end and stop later statements on this connection.
    sqlite3_progress_handler(db_.get(), 0, nullptr, nullptr);
    // Tested before `rc`, because running out of time also ends the loop with an error, which
    // would otherwise be listed as damage. Lines found up to then are kept.
    if (watch.expired) {
        check.cut_short = true;
        return check;
    }
    if (rc != SQLITE_DONE) {
        // A file too damaged to be checked at all is a finding too.
        check.lines.emplace_back(sqlite3_errmsg(db_.get()));
    }
    return check;
}

void apply_sqlite_pragmas(sqlite3* db) {
    for (const Pragma& p : kPragmas) {
        char* message = nullptr;
        const int rc = sqlite3_exec(db, p.sql, nullptr, nullptr, &message);
        // Copied before the message is freed. SQLite may report a failure without allocating a
        // message, and then the connection's own text is used.
        const std::string text = message != nullptr ? message : sqlite3_errmsg(db);
        sqlite3_free(message);
        if (rc == SQLITE_OK) {
            core::log::debug(ENGINE_LOG_TARGET,
                             fmt::format("SQLite PRAGMA {} set successfully", p.name));
        } else if (text.find("readonly") != std::string::npos ||
                   text.find("locked") != std::string::npos) {
            // A file that can't be written, or that another connection has locked, is an expected
            // state, so it is logged quietly. It is recognised by SQLite's wording, not by the
            // code.
            core::log::debug(ENGINE_LOG_TARGET,
                             fmt::format("SQLite PRAGMA {} skipped ({})", p.name, text));
        } else {
            core::log::warn(ENGINE_LOG_TARGET,
                            fmt::format("Failed to set SQLite PRAGMA {}: {}", p.name, text));
        }
    }
}

// Gives a statement with its parameters bound, not yet stepped. The texts in `params` are bound
// without a copy, so they must stay alive and unchanged until the returned Prepared is gone.
DbResult<SqliteConnection::Prepared> SqliteConnection::prepare(std::string_view sql,
                                                               std::span<const SqlParam> params) {
    std::optional<Prepared> prepared;
    const bool keep = Cache::worth_keeping(params);
    if (keep) {
        if (const StmtPtr* kept = cache_.find(sql)) {
            prepared.emplace(kept->get());
        }
    }
    if (!prepared) {
        sqlite3_stmt* stmt = nullptr;
        // The length is passed along, so `sql` need not end in a zero byte. Only the first
        // statement in the text is compiled; what follows it is ignored.
        if (sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &stmt,
                               nullptr) != SQLITE_OK) {
            sqlite3_finalize(stmt);
            return tl::unexpected(error_text());
        }
        // SQLite compiles blank or comment-only text without an error but gives no statement, so
        // this case needs a message of its own.
        if (stmt == nullptr) {
            return tl::unexpected(std::string("empty statement"));
        }
        if (keep) {
            // The cache becomes the owner and the Prepared only borrows, just as when the
            // statement is found there next time.
            prepared.emplace(cache_.keep(std::string(sql), StmtPtr(stmt)).get());
        } else {
            prepared.emplace(StmtPtr(stmt));
        }
    }
    if (!bind(prepared->get(), params)) {
        // The error is read while `prepared` still exists; its destructor then resets and clears
        // the statement, so a half-bound one does not stay in the cache.
        return tl::unexpected(error_text());
    }
    return std::move(*prepared);
}

DbResult<std::uint64_t> SqliteConnection::execute(std::string_view sql,
                                                  std::span<const SqlParam> params) {
    TRY_ASSIGN(const Prepared prepared, prepare(sql, params));
    // The difference of the connection's total counts only this statement's rows; the
    // per-statement count would repeat the last DML's for DDL. The 32-bit total is the one
    // every SQLite 3 offers (the 64-bit one came in 3.37); taken modulo 2^32 the difference
    // stays exact.
    const auto before = static_cast<std::uint32_t>(sqlite3_total_changes(db_.get()));
    // Starting from ROW makes the loop step at least once. Rows the statement returns are dropped,
    // and stepping on to the end is what completes it.
    int rc = SQLITE_ROW;
    while (rc == SQLITE_ROW) {
        rc = sqlite3_step(prepared.get());
    }
    if (rc != SQLITE_DONE) {
        return tl::unexpected(error_text());
    }
    // Example of a wrap: a total of 4294967290 before and 4 after gives 10 rows. Rows changed by
    // triggers the statement fires are counted too.
    return static_cast<std::uint32_t>(sqlite3_total_changes(db_.get())) - before;
}

// The whole result is held in memory, as name and text pairs in column order; two columns of one
// name both stay. A failure part way discards the rows already read.
DbResult<std::vector<TextRow>> SqliteConnection::query(std::string_view sql,
                                                       std::span<const SqlParam> params) {
    TRY_ASSIGN(const Prepared prepared, prepare(sql, params));
    sqlite3_stmt* s = prepared.get();
    const int columns = sqlite3_column_count(s);
    std::vector<std::string> names;
    for (int i = 0; i < columns; ++i) {
        const char* name = sqlite3_column_name(s, i);
        // SQLite gives a null name only when it runs out of memory.
        names.emplace_back(name != nullptr ? name : "");
    }
    std::vector<TextRow> rows;
    int rc = SQLITE_OK;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        TextRow row;
        row.reserve(static_cast<std::size_t>(columns));
        for (int i = 0; i < columns; ++i) {
            row.emplace_back(names[static_cast<std::size_t>(i)], column_text(s, i));
        }
        rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) {
        return tl::unexpected(error_text());
    }
    return rows;
}

// Steps to the first row and checks the class of its first column; later rows are not looked at.
// No row gives an empty optional, and a wrong class is an error. The statement is returned still
// standing on the row, because the value can be read only until it is reset.
DbResult<std::optional<SqliteConnection::Prepared>> SqliteConnection::first_row(
    std::string_view sql, int type, std::string_view type_name) {
    TRY_ASSIGN(Prepared prepared, prepare(sql, {}));
    sqlite3_stmt* s = prepared.get();
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) {
        return std::nullopt;
    }
    if (rc != SQLITE_ROW) {
        return tl::unexpected(error_text());
    }
    // Compared strictly, since SQLite would otherwise read NULL as 0 and the text '12' as 12
    // without any sign.
    const int found = sqlite3_column_count(s) < 1 ? SQLITE_NULL : sqlite3_column_type(s, 0);
    if (found != type) {
        return tl::unexpected(
            fmt::format("column 0 is not {} (found {})", type_name, storage_class_name(found)));
    }
    return prepared;
}

// Needs a row, and treats none as an error. A maximum over an empty table is a different case: it
// gives one row holding NULL, which fails with "column 0 is not a 64-bit integer (found NULL)".
DbResult<std::int64_t> SqliteConnection::query_i64(std::string_view sql) {
    TRY_ASSIGN(const std::optional<Prepared> row,
               first_row(sql, SQLITE_INTEGER, "a 64-bit integer"));
    if (!row) {
        return tl::unexpected(std::string(NO_ROWS_TEXT));
    }
    return sqlite3_column_int64(row->get(), 0);
}

// Empty means that there was no row. A row whose first column is NULL is an error from
// first_row(), not an empty result.
DbResult<std::optional<std::string>> SqliteConnection::query_optional_text(std::string_view sql) {
    TRY_ASSIGN(const std::optional<Prepared> row, first_row(sql, SQLITE_TEXT, "text"));
    if (!row) {
        return std::nullopt;
    }
    return column_text(row->get(), 0);
}

// Supplies the rows, while read_chunks() fills the chunk and hands it to the sink. The statement
// stays open for the whole read, and with it SQLite's read lock on the file.
DbResult<void> SqliteConnection::read_in_chunks(std::string_view sql, std::size_t chunk_rows,
                                                const ChunkSink& sink) {
    TRY_ASSIGN(const Prepared prepared, prepare(sql, {}));
    sqlite3_stmt* s = prepared.get();
    RowChunk chunk;
    const int columns = sqlite3_column_count(s);
    for (int i = 0; i < columns; ++i) {
        const char* name = sqlite3_column_name(s, i);
        chunk.columns.emplace_back(name != nullptr ? name : "");
    }
    return read_chunks(
        chunk, chunk_rows,
        [&](RowChunk& into, std::size_t row) -> DbResult<bool> {
            // One call fetches one row: false reports the end of the result, true a row stored at
            // `row`, and an error ends the read.
            const int rc = sqlite3_step(s);
            if (rc == SQLITE_DONE) {
                return false;
            }
            if (rc != SQLITE_ROW) {
                return tl::unexpected(error_text());
            }
            for (int i = 0; i < columns; ++i) {
                put_column(s, i, into, row);
            }
            return true;
        },
        sink);
}

// `values` holds whole rows one after another, each with one value per column, so its size must be
// a multiple of the number of columns. The rows go in as one transaction, committed only after the
// last batch.
DbResult<std::uint64_t> SqliteConnection::bulk_insert(std::string_view table,
                                                      std::span<const std::string_view> columns,
                                                      std::span<const SqlParam> values) {
    // Returns early, so no transaction is opened for nothing. `columns` must not be empty when
    // there are values, because its size is the divisor below.
    if (values.empty()) {
        return 0;
    }
    const std::size_t width = columns.size();
    const std::size_t rows = values.size() / width;
    // Prepared once for the whole run of rows: every execution binds all its parameters
    // anew, so they are cleared only at the end.
    const auto prepare_rows = [&](std::size_t n) -> DbResult<StmtPtr> {
        const std::string sql = multi_row_insert_sql(table, columns, n);
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db_.get(), sql.c_str(), static_cast<int>(sql.size()), &stmt,
                               nullptr) != SQLITE_OK) {
            sqlite3_finalize(stmt);
            return tl::unexpected(error_text());
        }
        return StmtPtr(stmt);
    };
    // Compiled before the transaction begins, so a wrong table or column name fails without
    // opening one. It is sized for a full batch, or for all the rows when there are fewer: 600
    // rows give a statement for 256, and 100 rows one for 100.
    TRY_ASSIGN(const StmtPtr full, prepare_rows(std::min(kRowsPerInsert, rows)));
    TRY_ASSIGN(Transaction<SqliteConnection> transaction,
               Transaction<SqliteConnection>::begin(*this));
    const auto fail = [&](sqlite3_stmt* stmt) -> DbResult<std::uint64_t> {
        // Taken first, before the calls below can replace the connection's error. The reset then
        // leaves no insert half run while the transaction is being ended without a commit.
        DbError failure = error_text();
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        return tl::unexpected(std::move(failure));
    };
    const auto before = static_cast<std::uint32_t>(sqlite3_total_changes(db_.get()));
    for (std::size_t first = 0; first < rows; first += kRowsPerInsert) {
        const std::size_t n = std::min(kRowsPerInsert, rows - first);
        StmtPtr partial;
        sqlite3_stmt* stmt = full.get();
        // Only a shorter last batch after full ones needs its own statement. With 600 rows the
        // batches are 256, 256 and 88, and the third comes here; with 100 rows `n` equals `rows`,
        // and `full` already fits.
        if (n != kRowsPerInsert && n != rows) {
            TRY_ASSIGN(partial, prepare_rows(n));
            stmt = partial.get();
        }
        if (!bind(stmt, values.subspan(first * width, n * width)) ||
            sqlite3_step(stmt) != SQLITE_DONE) {
            return fail(stmt);
        }
        // SQLite refuses to bind to a statement that has been stepped and not reset, so the next
        // batch depends on this. It also leaves no statement active at the commit.
        sqlite3_reset(stmt);
    }
    sqlite3_clear_bindings(full.get());
    TRY(transaction.commit());
    return static_cast<std::uint32_t>(sqlite3_total_changes(db_.get())) - before;
}

namespace {

// Runs a tool function for SQLite: no exception may leave it into SQLite's C frames.
void call_function(sqlite3_context* context, int argc, sqlite3_value** argv) {
    // The arguments go into a fixed array on the stack, so the count is checked before any is
    // stored.
    constexpr int kMaxArgs = 8;
    if (argc > kMaxArgs) {
        sqlite3_result_error(context, "a tool function takes at most 8 arguments", -1);
        return;
    }
    SqlArg args[kMaxArgs];
    for (int i = 0; i < argc; ++i) {
        const int type = sqlite3_value_type(argv[i]);
        switch (type) {
            case SQLITE_INTEGER:
                args[i].kind = SqlArg::Kind::Integer;
                args[i].integer = sqlite3_value_int64(argv[i]);
                break;
            case SQLITE_FLOAT:
                args[i].kind = SqlArg::Kind::Real;
                args[i].real = sqlite3_value_double(argv[i]);
                break;
            case SQLITE_TEXT:
            case SQLITE_BLOB: {
                const bool text = type == SQLITE_TEXT;
                // The bytes are fetched before their length is asked for below, because fetching
                // text can convert it. The view made from them points into SQLite's memory and is
                // valid only during this call, so a function must copy what it wants to keep.
                const void* bytes = text ? static_cast<const void*>(sqlite3_value_text(argv[i]))
                                         : sqlite3_value_blob(argv[i]);
                args[i].kind = text ? SqlArg::Kind::Text : SqlArg::Kind::Blob;
                args[i].text =
                    std::string_view(static_cast<const char*>(bytes),
                                     static_cast<std::size_t>(sqlite3_value_bytes(argv[i])));
                break;
            }
            default:
                // NULL leaves the argument as it was constructed.
                break;
        }
    }
    try {
        // The pointer that define_function() gave SQLite with the name.
        const auto& function = *static_cast<const SqlFunction*>(sqlite3_user_data(context));
        const SqlFunctionResult result = function(std::span<const SqlArg>(args, argc));
        // Three outcomes are told apart: an error fails the calling statement with its text, a
        // value becomes an integer, and an empty optional becomes SQL NULL.
        if (!result) {
            sqlite3_result_error(context, result.error().c_str(), -1);
        } else if (*result) {
            sqlite3_result_int64(context, **result);
        } else {
            sqlite3_result_null(context);
        }
    } catch (const std::bad_alloc&) {
        // Reported separately so that SQLite sees its own out-of-memory code, not a general error.
        sqlite3_result_error_nomem(context);
    } catch (...) {
        sqlite3_result_error(context, "a tool function failed", -1);
    }
}

// Has the signature SQLite wants for a destructor and matches the `new` in define_function().
void delete_function(void* function) {
    delete static_cast<SqlFunction*>(function);
}

}  // namespace

DbResult<void> SqliteConnection::define_function(const std::string& name, int args,
                                                 SqlFunction function) {
    // SQLite owns the copy from here on, and deletes it when the name is defined anew or
    // dropped, or the connection closes; it does so itself when the definition fails. Only the
    // tool's own statements may call it, never a trigger or view stored in the database.
    auto* owned = new SqlFunction(std::move(function));
    if (sqlite3_create_function_v2(db_.get(), name.c_str(), args, SQLITE_UTF8 | SQLITE_DIRECTONLY,
                                   owned, call_function, nullptr, nullptr,
                                   delete_function) != SQLITE_OK) {
        // There is nothing to free here, as SQLite has already deleted the function; a second
        // delete would free it twice.
        return tl::unexpected(error_text());
    }
    return {};
}

// Registering a name without callbacks removes it. SQLite keeps functions apart by name and
// argument count, so `args` must be the number given at the definition, or that one stays. It
// refuses the removal as busy while statements are still running on the connection.
DbResult<void> SqliteConnection::drop_function(const std::string& name, int args) {
    if (sqlite3_create_function_v2(db_.get(), name.c_str(), args, SQLITE_UTF8, nullptr, nullptr,
                                   nullptr, nullptr, nullptr) != SQLITE_OK) {
        return tl::unexpected(error_text());
    }
    return {};
}

// For fixed SQL without parameters, such as the BEGINs above. It bypasses the statement cache, and
// any rows are dropped.
DbResult<void> SqliteConnection::simple(const char* sql) {
    if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        return tl::unexpected(error_text());
    }
    return {};
}

}  // namespace kelstats::db
