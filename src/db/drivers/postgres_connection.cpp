#include "db/drivers/postgres_connection.hpp"

#include <endian.h>
#include <fmt/format.h>

#include <bit>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/try.hpp"
#include "db/address/credentials.hpp"
#include "db/drivers/chunked_read.hpp"
#include "db/drivers/client_libraries.hpp"
#include "db/drivers/connect_retries.hpp"
#include "db/drivers/transaction.hpp"
#include "db/log_targets.hpp"
#include "db/sql/copy_text.hpp"
#include "db/sql/value_text.hpp"

namespace kelstats::db {

namespace {

// Only reached once the library has been loaded by open().
const LibPq& lib() {
    return libpq();
}

// Type OIDs of the built-in types the engine reads or binds.
constexpr Oid kInt8 = 20;
constexpr Oid kInt2 = 21;
constexpr Oid kInt4 = 23;
constexpr Oid kText = 25;
constexpr Oid kName = 19;
constexpr Oid kFloat8 = 701;
constexpr Oid kUnknown = 705;
constexpr Oid kBpchar = 1042;
constexpr Oid kVarchar = 1043;
constexpr Oid kNumeric = 1700;

bool is_text_type(Oid type) {
    return type == kText || type == kVarchar || type == kBpchar || type == kName ||
           type == kUnknown;
}

// The text of one value, read in the server's text format by the column's type.
void assign_value_text(const PGresult* res, int row, int column, std::string& out) {
    if (lib().PQgetisnull(res, row, column)) {
        out.assign(NULL_TEXT);
        return;
    }
    const char* raw = lib().PQgetvalue(res, row, column);
    const std::size_t length = static_cast<std::size_t>(lib().PQgetlength(res, row, column));
    const Oid type = lib().PQftype(res, column);
    if (type == kInt8 || type == kInt4 || type == kInt2 || type == kNumeric || is_text_type(type)) {
        out.assign(raw, length);
    } else if (type == kFloat8) {
        // The server writes the shortest exact form ("1e+21", "Infinity"); reading it back
        // gives the very double, which is then written the engine's way.
        out = float_text(std::strtod(raw, nullptr));
    } else {
        out.assign(NULL_TEXT);
    }
}

std::string value_text(const PGresult* res, int row, int column) {
    std::string out;
    assign_value_text(res, row, column, out);
    return out;
}

// Puts a value into row `into` of the chunk: integers and doubles as numbers (their text is
// the server's canonical decimal, which the chunk writes the same way when asked), the rest as
// text.
void put_value(const PGresult* res, int row, int column, RowChunk& chunk, std::size_t into,
               std::string& scratch) {
    const auto at = static_cast<std::size_t>(column);
    if (!lib().PQgetisnull(res, row, column)) {
        const Oid type = lib().PQftype(res, column);
        const char* raw = lib().PQgetvalue(res, row, column);
        if (type == kInt8 || type == kInt4 || type == kInt2) {
            chunk.set_integer(into, at, std::strtoll(raw, nullptr, 10));
            return;
        }
        if (type == kFloat8) {
            chunk.set_real(into, at, std::strtod(raw, nullptr));
            return;
        }
    }
    assign_value_text(res, row, column, scratch);
    chunk.set_text(into, at, scratch);
}

// Quiets the server's notices ("relation already exists, skipping"), which libpq would
// otherwise print on standard error.
void on_notice(void*, const char* message) {
    core::log::debug(ENGINE_LOG_TARGET,
                     std::string(core::trim(message ? std::string_view(message) : "")));
}

// Parameters in the wire's binary form for numbers and as text for text.
struct BoundParams {
    std::vector<Oid> types;
    std::vector<std::string> storage;
    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats;

    explicit BoundParams(std::span<const SqlParam> params) {
        storage.reserve(params.size());
        for (const SqlParam& p : params) {
            if (const auto* n = std::get_if<std::int64_t>(&p.value)) {
                const std::uint64_t be = htobe64(static_cast<std::uint64_t>(*n));
                add(kInt8, std::string(reinterpret_cast<const char*>(&be), 8), 1);
            } else if (const auto* d = std::get_if<double>(&p.value)) {
                const std::uint64_t be = htobe64(std::bit_cast<std::uint64_t>(*d));
                add(kFloat8, std::string(reinterpret_cast<const char*>(&be), 8), 1);
            } else if (const auto* t = std::get_if<std::string>(&p.value)) {
                add(kText, *t, 0);
            } else {
                types.push_back(kInt8);
                storage.emplace_back();
                lengths.push_back(0);
                formats.push_back(1);
            }
        }
        for (std::size_t i = 0; i < params.size(); ++i) {
            const bool null = std::holds_alternative<SqlParam::Null>(params[i].value);
            values.push_back(null ? nullptr : storage[i].data());
        }
    }

    void add(Oid type, std::string bytes, int format) {
        types.push_back(type);
        lengths.push_back(static_cast<int>(bytes.size()));
        storage.push_back(std::move(bytes));
        formats.push_back(format);
    }
};

bool says_any(std::string_view text, std::initializer_list<std::string_view> phrases) {
    for (const std::string_view phrase : phrases) {
        if (text.find(phrase) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

// What a connection that could not be made means. libpq gives its text only, not the server's
// code, so the server's own words are recognised (in English: a server whose messages are
// translated is not).
DbFailure connect_failure_kind(std::string_view text) {
    if (text.find("Connection refused") != std::string_view::npos) {
        return DbFailure::Refused;
    }
    // SQLSTATE 53300: every slot taken, the last ones kept for superusers, or a limit of the
    // role or the database reached.
    if (says_any(text,
                 {"sorry, too many clients already", "remaining connection slots are reserved",
                  "too many connections for role", "too many connections for database"})) {
        return DbFailure::NoFreeSlot;
    }
    // SQLSTATE 57P03: a server that is starting, recovering or shutting down.
    if (says_any(text,
                 {"the database system is starting up", "the database system is shutting down",
                  "the database system is in recovery mode",
                  "the database system is not yet accepting connections",
                  "the database system is not accepting connections"})) {
        return DbFailure::NotReady;
    }
    // The other end closed before the session was established: a proxy whose server has just
    // gone, or a server stopping.
    if (says_any(text, {"server closed the connection unexpectedly",
                        "terminating connection due to administrator command"})) {
        return DbFailure::ConnectionLost;
    }
    return DbFailure::Other;
}

// What a failed statement's SQLSTATE means.
DbFailure statement_failure_kind(std::string_view sqlstate) {
    if (sqlstate.starts_with("08") || sqlstate == "57P01" || sqlstate == "57P02") {
        return DbFailure::ConnectionLost;  // a connection exception, or the server stopping
    }
    if (sqlstate == "57P03") {
        return DbFailure::NotReady;
    }
    if (sqlstate == "53300") {
        return DbFailure::NoFreeSlot;
    }
    if (sqlstate == "25006") {
        return DbFailure::ReadOnly;  // read_only_sql_transaction
    }
    if (sqlstate == "40001" || sqlstate == "40P01") {
        return DbFailure::Aborted;  // serialization_failure, deadlock_detected
    }
    if (sqlstate == "55P03") {
        return DbFailure::LockTimeout;  // lock_not_available
    }
    return DbFailure::Other;
}

std::string trimmed(const char* text) {
    return std::string(core::trim(text != nullptr ? std::string_view(text) : ""));
}

// Asks the server to stop the query under way on `conn`.
void cancel_query(pg_conn* conn) {
    if (PGcancel* cancel = lib().PQgetCancel(conn)) {
        char why[256];
        lib().PQcancel(cancel, why, sizeof why);
        lib().PQfreeCancel(cancel);
    }
}

}  // namespace

void PostgresConnection::Finish::operator()(pg_conn* c) const {
    lib().PQfinish(c);
}
void PostgresConnection::Clear::operator()(pg_result* r) const {
    lib().PQclear(r);
}

tl::expected<PostgresConnection, ConnectFailure> PostgresConnection::open(
    const std::string& url, std::chrono::seconds timeout) {
    if (auto loaded = load_libpq(); !loaded) {
        return tl::unexpected(ConnectFailure{loaded.error()});
    }
    // libpq treats a connect timeout below 2 s as 2 s.
    const std::string timeout_text = std::to_string(std::max<long long>(timeout.count(), 2));
    const char* keywords[] = {"dbname", "connect_timeout", "client_encoding", nullptr};
    const char* values[] = {url.c_str(), timeout_text.c_str(), "UTF8", nullptr};
    std::unique_ptr<pg_conn, Finish> conn(lib().PQconnectdbParams(keywords, values, 1));
    if (!conn) {
        return tl::unexpected(ConnectFailure{"out of memory"});
    }
    if (lib().PQstatus(conn.get()) != CONNECTION_OK) {
        ConnectFailure failure;
        failure.text = trimmed(lib().PQerrorMessage(conn.get()));
        failure.kind = connect_failure_kind(failure.text);
        return tl::unexpected(std::move(failure));
    }
    lib().PQsetNoticeProcessor(conn.get(), on_notice, nullptr);
    PostgresConnection connection(conn.release(), url);
    auto restarted = connection.restarted_standby();
    if (!restarted) {
        return tl::unexpected(
            ConnectFailure{std::move(restarted.error().text), restarted.error().kind});
    }
    if (*restarted) {
        return tl::unexpected(ConnectFailure{
            fmt::format("the server is a standby that started {} s ago", **restarted),
            DbFailure::ReadOnly});
    }
    return connection;
}

DbResult<std::optional<std::int64_t>> PostgresConnection::restarted_standby() {
    // Servers since PostgreSQL 14 say at the start whether they are a hot standby; through a
    // pooler this may be another server's word, so a look decides.
    const char* hot_standby = lib().PQparameterStatus(conn_.get(), "in_hot_standby");
    if (hot_standby == nullptr || std::string_view(hot_standby) != "on") {
        return std::nullopt;
    }
    // Beginning a look is what finds a standby out (standby_); it is rolled back at once.
    TRY(Transaction<PostgresConnection>::begin(*this, TransactionKind::Look));
    if (!standby_) {
        return std::nullopt;
    }
    TRY_ASSIGN(const ResultPtr up,
               run("SELECT EXTRACT(EPOCH FROM now() - pg_postmaster_start_time())::int8", {}));
    const std::int64_t seconds = std::strtoll(lib().PQgetvalue(up.get(), 0, 0), nullptr, 10);
    if (seconds >= RESTARTED_STANDBY_WINDOW.count()) {
        return std::nullopt;
    }
    return seconds;
}

bool PostgresConnection::in_transaction() const {
    return lib().PQtransactionStatus(conn_.get()) != PQTRANS_IDLE;
}

DbResult<bool> PostgresConnection::begin(TransactionKind kind) {
    switch (kind) {
        case TransactionKind::Plain:
            return simple("BEGIN").map([] { return true; });
        case TransactionKind::Look:
        case TransactionKind::Checked: {
            const bool look = kind == TransactionKind::Look;
            if (!standby_) {
                auto begun = simple(look ? "BEGIN ISOLATION LEVEL SERIALIZABLE READ ONLY"
                                         : "BEGIN ISOLATION LEVEL SERIALIZABLE");
                // feature_not_supported: "cannot use serializable mode in a hot standby".
                if (begun || begun.error().code != "0A000") {
                    return begun.map([] { return true; });
                }
                standby_ = true;
            }
            return simple(look ? "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY" : "BEGIN")
                .map([] { return true; });
        }
    }
    return false;
}

template <typename Read>
auto PostgresConnection::in_look(Read read) -> decltype(read()) {
    if (in_transaction()) {
        return read();
    }
    TRY_ASSIGN(auto look, Transaction<PostgresConnection>::begin(*this, TransactionKind::Look));
    auto result = read();
    if (!result) {
        return result;
    }
    TRY(look.commit());
    return result;
}

tl::expected<PostgresConnection, ConnectFailure> PostgresConnection::open_reader() const {
    // Waited for like the run's own connection: on a server the fleet keeps full, the slot
    // may come a moment later.
    return with_connect_retries(
        [&](std::chrono::seconds timeout) { return open(url_, timeout); },
        std::chrono::steady_clock::now() + CONNECT_BUDGET,
        [&](const std::string& text) { return hide_password(mask_credentials(text), url_); });
}

std::int64_t PostgresConnection::startup_backend_pid() const {
    return lib().PQbackendPID(conn_.get());
}

DbError PostgresConnection::error_text(const pg_result* result) const {
    const char* field =
        result != nullptr ? lib().PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    std::string sqlstate = field != nullptr ? field : "";
    // A connection that broke gives no SQLSTATE of the server's: libpq only finds it gone.
    const DbFailure kind = lib().PQstatus(conn_.get()) == CONNECTION_BAD
                               ? DbFailure::ConnectionLost
                               : statement_failure_kind(sqlstate);
    std::string text;
    if (const char* primary = result != nullptr
                                  ? lib().PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY)
                                  : nullptr) {
        text = primary;
    } else {
        text = trimmed(lib().PQerrorMessage(conn_.get()));
    }
    return DbError(std::move(text), std::move(sqlstate), kind);
}

DbResult<PostgresConnection::ResultPtr> PostgresConnection::run(std::string_view sql,
                                                                std::span<const SqlParam> params) {
    const BoundParams bound(params);
    const int n = static_cast<int>(params.size());
    const std::string text(sql);
    // Unnamed statements only: a named one lives on the server connection it was prepared
    // on, and a pooler in transaction mode hands the next transaction another connection,
    // where the name is unknown or, worse, was prepared by another client for other SQL.
    ResultPtr res(lib().PQexecParams(conn_.get(), text.c_str(), n, bound.types.data(),
                                     bound.values.data(), bound.lengths.data(),
                                     bound.formats.data(), 0));
    if (!res) {
        return tl::unexpected(error_text(nullptr));
    }
    const ExecStatusType status = lib().PQresultStatus(res.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        return tl::unexpected(error_text(res.get()));
    }
    return res;
}

DbResult<std::uint64_t> PostgresConnection::execute(std::string_view sql,
                                                    std::span<const SqlParam> params) {
    TRY_ASSIGN(const ResultPtr res, run(sql, params));
    const char* tuples = lib().PQcmdTuples(res.get());
    std::uint64_t count = 0;
    std::from_chars(tuples, tuples + std::strlen(tuples), count);
    return count;
}

DbResult<std::vector<TextRow>> PostgresConnection::query(std::string_view sql,
                                                         std::span<const SqlParam> params) {
    return in_look([&] { return rows(sql, params); });
}

DbResult<std::vector<TextRow>> PostgresConnection::rows(std::string_view sql,
                                                        std::span<const SqlParam> params) {
    TRY_ASSIGN(const ResultPtr res, run(sql, params));
    const PGresult* r = res.get();
    const int columns = lib().PQnfields(r);
    const int count = lib().PQntuples(r);
    std::vector<std::string> names;
    for (int c = 0; c < columns; ++c) {
        names.emplace_back(lib().PQfname(r, c));
    }
    std::vector<TextRow> rows;
    rows.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        TextRow row;
        row.reserve(static_cast<std::size_t>(columns));
        for (int c = 0; c < columns; ++c) {
            row.emplace_back(names[static_cast<std::size_t>(c)], value_text(r, i, c));
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

DbResult<std::int64_t> PostgresConnection::query_i64(std::string_view sql) {
    return in_look([&] { return first_i64(sql); });
}

DbResult<std::int64_t> PostgresConnection::first_i64(std::string_view sql) {
    TRY_ASSIGN(const ResultPtr res, run(sql, {}));
    const PGresult* r = res.get();
    if (lib().PQntuples(r) < 1) {
        return tl::unexpected(std::string(NO_ROWS_TEXT));
    }
    if (lib().PQnfields(r) < 1 || lib().PQftype(r, 0) != kInt8 || lib().PQgetisnull(r, 0, 0)) {
        return tl::unexpected(std::string("column 0 is not an INT8 value"));
    }
    return std::strtoll(lib().PQgetvalue(r, 0, 0), nullptr, 10);
}

DbResult<std::optional<std::string>> PostgresConnection::query_optional_text(std::string_view sql) {
    return in_look([&] { return first_text(sql); });
}

DbResult<std::optional<std::string>> PostgresConnection::first_text(std::string_view sql) {
    TRY_ASSIGN(const ResultPtr res, run(sql, {}));
    const PGresult* r = res.get();
    if (lib().PQntuples(r) < 1) {
        return std::nullopt;
    }
    if (lib().PQnfields(r) < 1 || !is_text_type(lib().PQftype(r, 0)) ||
        lib().PQgetisnull(r, 0, 0)) {
        return tl::unexpected(std::string("column 0 is not text"));
    }
    return value_text(r, 0, 0);
}

DbResult<void> PostgresConnection::read_in_chunks(std::string_view sql, std::size_t chunk_rows,
                                                  const ChunkSink& sink) {
    auto reader = open_reader();
    if (!reader) {
        return tl::unexpected(connect_error(std::move(reader.error())));
    }
    // Ending the read transaction, however the read ends, lets go of the table, which the
    // sink's owner may drop next. A look, so that the rows come from the primary.
    TRY_ASSIGN(const auto transaction,
               Transaction<PostgresConnection>::begin(*reader, TransactionKind::Look));
    TRY(reader->simple("DECLARE kelstats_reader NO SCROLL CURSOR FOR " + std::string(sql)));
    chunk_rows = std::max<std::size_t>(chunk_rows, 1);
    const std::string fetch = fmt::format("FETCH FORWARD {} FROM kelstats_reader", chunk_rows);
    TRY_ASSIGN(ResultPtr res, reader->run(fetch, {}));
    RowChunk chunk;
    const int columns = lib().PQnfields(res.get());
    for (int c = 0; c < columns; ++c) {
        chunk.columns.emplace_back(lib().PQfname(res.get(), c));
    }
    // Each FETCH brings a chunk's worth of rows; one that brings fewer was the last.
    int fetched = lib().PQntuples(res.get());
    int at = 0;
    std::string scratch;
    return read_chunks(
        chunk, chunk_rows,
        [&](RowChunk& into, std::size_t row) -> DbResult<bool> {
            if (at == fetched) {
                if (static_cast<std::size_t>(fetched) < chunk_rows) {
                    return false;
                }
                TRY_ASSIGN(res, reader->run(fetch, {}));
                fetched = lib().PQntuples(res.get());
                at = 0;
                if (fetched == 0) {
                    return false;
                }
            }
            for (int c = 0; c < columns; ++c) {
                put_value(res.get(), at, c, into, row, scratch);
            }
            if (++at == fetched) {
                res.reset();  // the chunk holds the values; the server's copy can go
            }
            return true;
        },
        sink);
}

DbResult<void> PostgresConnection::read_grouped(std::string_view sql, std::size_t chunk_rows,
                                                const ChunkSink& sink) {
    auto reader = open_reader();
    if (!reader) {
        return tl::unexpected(connect_error(std::move(reader.error())));
    }
    pg_conn* const conn = reader->conn_.get();
    // A look, so that the rows come from the primary.
    TRY_ASSIGN(const auto transaction,
               Transaction<PostgresConnection>::begin(*reader, TransactionKind::Look));
    TRY(reader->send_single_rows(sql));
    // Each row comes as a result of its own; an empty one ends them, a failed one stops them.
    ResultPtr res(lib().PQgetResult(conn));
    const auto status = [&] { return res ? lib().PQresultStatus(res.get()) : PGRES_FATAL_ERROR; };
    if (status() != PGRES_SINGLE_TUPLE && status() != PGRES_TUPLES_OK) {
        return tl::unexpected(reader->error_text(res.get()));
    }
    RowChunk chunk;
    const int columns = lib().PQnfields(res.get());
    for (int c = 0; c < columns; ++c) {
        chunk.columns.emplace_back(lib().PQfname(res.get(), c));
    }
    bool ended = false;
    std::string scratch;
    auto read = read_chunks(
        chunk, chunk_rows,
        [&](RowChunk& into, std::size_t row) -> DbResult<bool> {
            if (!res) {
                res.reset(lib().PQgetResult(conn));
            }
            if (status() == PGRES_TUPLES_OK) {
                ended = true;
                return false;
            }
            if (status() != PGRES_SINGLE_TUPLE) {
                ended = true;
                return tl::unexpected(reader->error_text(res.get()));
            }
            for (int c = 0; c < columns; ++c) {
                put_value(res.get(), 0, c, into, row, scratch);
            }
            res.reset();
            return true;
        },
        sink);
    // A sink that stopped early leaves the server sending rows nobody reads: cancelled, the
    // query lets go of its tables at once rather than when it next finds the socket closed.
    if (!ended) {
        cancel_query(conn);
    }
    return read;
}

DbResult<void> PostgresConnection::send_single_rows(std::string_view sql) {
    pg_conn* const conn = conn_.get();
    // Compiling the grouping's expressions (JIT, on by default since PostgreSQL 12) cost a
    // read of five million rows a fifth of its time and saved nothing. Switched off for this
    // transaction only, so that a pooler never hands the setting to its next client.
    if (lib().PQserverVersion(conn) >= 110000) {
        TRY(simple("SET LOCAL jit = off"));
    }
    if (lib().PQsendQuery(conn, std::string(sql).c_str()) != 1 ||
        lib().PQsetSingleRowMode(conn) != 1) {
        return tl::unexpected(error_text(nullptr));
    }
    return {};
}

DbResult<std::uint64_t> PostgresConnection::bulk_insert(std::string_view table,
                                                        std::span<const std::string_view> columns,
                                                        std::span<const SqlParam> values) {
    if (values.empty()) {
        return 0;
    }
    TRY_ASSIGN(auto transaction, Transaction<PostgresConnection>::begin(*this));
    TRY(start_copy(table, columns));
    TRY(send_copy_rows(values, columns.size()));
    TRY_ASSIGN(const std::uint64_t total, copy_result());
    TRY(transaction.commit());
    return total;
}

DbResult<void> PostgresConnection::start_copy(std::string_view table,
                                              std::span<const std::string_view> columns) {
    std::string names;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        names += i == 0 ? "" : ", ";
        names += columns[i];
    }
    ResultPtr started(
        lib().PQexec(conn_.get(), fmt::format("COPY {} ({}) FROM STDIN", table, names).c_str()));
    if (!started || lib().PQresultStatus(started.get()) != PGRES_COPY_IN) {
        return tl::unexpected(error_text(started.get()));
    }
    return {};
}

DbResult<void> PostgresConnection::send_copy_rows(std::span<const SqlParam> values,
                                                  std::size_t width) {
    std::string buffer;
    const auto flush = [&]() {
        const bool sent =
            buffer.empty() ||
            lib().PQputCopyData(conn_.get(), buffer.data(), static_cast<int>(buffer.size())) == 1;
        buffer.clear();
        return sent;
    };
    for (std::size_t i = 0; i < values.size(); ++i) {
        append_copy_field(buffer, values[i]);
        buffer += (i + 1) % width == 0 ? '\n' : '\t';
        if (buffer.size() >= 65536 && !flush()) {
            break;
        }
    }
    if (!flush() || lib().PQputCopyEnd(conn_.get(), nullptr) != 1) {
        DbError failure = error_text(nullptr);
        drain_results();
        return tl::unexpected(std::move(failure));
    }
    return {};
}

DbResult<std::uint64_t> PostgresConnection::copy_result() {
    ResultPtr done(lib().PQgetResult(conn_.get()));
    std::optional<DbError> failure;
    std::uint64_t total = 0;
    if (!done || lib().PQresultStatus(done.get()) != PGRES_COMMAND_OK) {
        failure = error_text(done.get());
    } else {
        const char* tuples = lib().PQcmdTuples(done.get());
        std::from_chars(tuples, tuples + std::strlen(tuples), total);
    }
    done.reset();
    drain_results();
    if (failure) {
        return tl::unexpected(std::move(*failure));
    }
    return total;
}

void PostgresConnection::drain_results() {
    while (ResultPtr r{lib().PQgetResult(conn_.get())}) {
    }
}

DbResult<void> PostgresConnection::simple(const std::string& sql) {
    ResultPtr res(lib().PQexec(conn_.get(), sql.c_str()));
    if (!res || lib().PQresultStatus(res.get()) != PGRES_COMMAND_OK) {
        return tl::unexpected(error_text(res.get()));
    }
    return {};
}

}  // namespace kelstats::db
