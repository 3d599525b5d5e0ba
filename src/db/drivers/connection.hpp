// What every back-end connection offers the engine, as a concept the compiler checks: each
// connection class states `static_assert(Connection<ItsClass>)` beside its definition, and the
// engine holds only classes that satisfy it. Connections report failures as the access
// layer's own text with what the server's answer means (DbError); the engine turns them into
// Error values and logs them.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "core/config.hpp"
#include "core/error.hpp"
#include "db/sql/row_chunk.hpp"
#include "db/sql/sql.hpp"

namespace kelstats::db {

using core::DbFailure;
using core::DbKind;

// A failure as a connection reports it: the access layer's text, the server's own code for it
// (SQLSTATE, error number or result code; empty when it gave none) and what it means, as the
// driver that read the answer classified it. A failure the driver finds itself is a text alone.
struct DbError {
    DbError(std::string text) : text(std::move(text)) {}  // NOLINT: a plain failure converts
    DbError(std::string text, std::string code, DbFailure kind)
        : text(std::move(text)), code(std::move(code)), kind(kind) {}

    std::string text;
    std::string code;
    DbFailure kind = DbFailure::Other;
};

template <typename T>
using DbResult = tl::expected<T, DbError>;

// A connection that cannot be made: its text, and what it means, by which a caller waits
// (a server still starting, full, or behind a proxy that lost it) or gives up.
struct ConnectFailure {
    std::string text;
    DbFailure kind = DbFailure::Other;
    int server_errno = 0;  // MySQL error number when the server answered with one
};

// A second connection that could not be made, as the failure of the statement that needed it.
inline DbError connect_error(ConnectFailure failure) {
    return DbError(std::move(failure.text),
                   failure.server_errno != 0 ? std::to_string(failure.server_errno) : "",
                   failure.kind);
}

// What a transaction is for; each back end begins it its own way, or needs none for it.
enum class TransactionKind {
    Plain,  // writes that commit together
    // Reads that decide what the run does: made on the server that takes the writes, whatever
    // pools or balances connections in between, and seeing one state of the database.
    Look,
    // A change that first checks again, right before it acts, what its look found: in the
    // change's own transaction where the back end's schema changes can be in one.
    Checked,
};

// Takes each chunk of a streamed read; false stops the read.
using ChunkSink = std::function<bool(const RowChunk&)>;

inline constexpr std::string_view NO_ROWS_TEXT =
    "no rows returned by a query that expected to return at least one row";
inline constexpr std::string_view POOL_TIMEOUT_TEXT =
    "pool timed out while waiting for an open connection";

template <typename C>
concept Connection = std::movable<C> &&
    requires(C c, std::string_view sql, std::span<const SqlParam> params, std::size_t chunk_rows,
             const ChunkSink& sink, std::span<const std::string_view> columns) {
    // The back end this class speaks to; exactly one class per kind.
    { C::KIND } -> std::convertible_to<DbKind>;
    // Runs one statement with its parameters bound (never spliced into the text); yields
    // the rows it changed. A statement with parameters may be kept prepared for reuse.
    { c.execute(sql, params) } -> std::same_as<DbResult<std::uint64_t>>;
    // Every row of the result, as text (see TextRow).
    { c.query(sql, params) } -> std::same_as<DbResult<std::vector<TextRow>>>;
    // The first value of the first row, which must be a 64-bit integer (NO_ROWS_TEXT when
    // there is no row), or text (nothing when there is no row).
    { c.query_i64(sql) } -> std::same_as<DbResult<std::int64_t>>;
    { c.query_optional_text(sql) } -> std::same_as<DbResult<std::optional<std::string>>>;
    // Hands `sink` the rows of `sql` in order, at most `chunk_rows` at a time, holding no
    // more than one chunk; the connection stays usable by the sink meanwhile.
    { c.read_in_chunks(sql, chunk_rows, sink) } -> std::same_as<DbResult<void>>;
    // Inserts rows of `columns` into the table named by `sql`, `params` holding them row
    // after row, all in one transaction by the back end's fastest way, or none at all.
    { c.bulk_insert(sql, columns, params) } -> std::same_as<DbResult<std::uint64_t>>;
    // Begins a transaction of the kind where the back end needs one for it: true when it did,
    // and the transaction is then ended by commit() or rollback().
    { c.begin(TransactionKind::Plain) } -> std::same_as<DbResult<bool>>;
    // Whether a transaction is open on the connection.
    { std::as_const(c).in_transaction() } -> std::same_as<bool>;
    { c.commit() } -> std::same_as<DbResult<void>>;
    { c.rollback() } -> std::same_as<DbResult<void>>;
};

}  // namespace kelstats::db
