// The single door to the statistics database: one open connection to the configured back
// end, and the operations every other part uses to talk SQL to it. The engine never
// rewrites SQL; callers write the dialect's text and placeholders ("?" or "$1") themselves.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "core/config.hpp"
#include "core/error.hpp"
#include "db/backend.hpp"
#include "db/drivers/connect_retries.hpp"
#include "db/engine/any_connection.hpp"
#include "db/log_targets.hpp"
#include "db/sql/sql.hpp"
#include "db/sql/sql_function.hpp"

namespace kelstats::db {

using core::DbKind;
using core::Error;

class Engine {
  public:
    // Opens the database the configuration names; failures are Database errors, with any
    // password in MySQL and PostgreSQL texts masked. `socket_candidates` are the local MySQL
    // sockets tried, once, when the server refuses the login over TCP.
    // The back end's own way of opening (Backend::connect).
    [[nodiscard]] static tl::expected<std::shared_ptr<Engine>, Error> connect(
        const core::Config& config,
        std::span<const std::string_view> socket_candidates = core::MYSQL_SOCKET_CANDIDATES,
        std::chrono::milliseconds budget = CONNECT_BUDGET);
    // The engine of a connection a back end has opened.
    static std::shared_ptr<Engine> adopt(AnyConnection connection,
                                         std::span<const std::string_view> socket_candidates);

    DbKind kind() const { return kind_of(connection_); }
    // What this engine's back end is, for everything that differs between them.
    const Backend& backend() const { return backend_for(kind()); }

    // The connection as the class of its back end, for that back end's own code (nullptr on
    // another back end).
    template <Connection C>
    C* connection_as() {
        return std::get_if<C>(&connection_);
    }
    template <Connection C>
    const C* connection_as() const {
        return std::get_if<C>(&connection_);
    }

    // The local MySQL sockets this engine was opened with: a run that connects again (a
    // waiting run, between its looks at the lock) tries the same.
    const std::vector<std::string>& socket_candidates() const { return socket_candidates_; }

    [[nodiscard]] tl::expected<std::uint64_t, Error> execute(std::string_view sql);
    [[nodiscard]] tl::expected<std::uint64_t, Error> execute_with_params(
        std::string_view sql, std::span<const SqlParam> params);
    // Runs `body`, which uses this engine, in a transaction of `kind` where the back end needs
    // one for it (inside an open transaction, as part of that one): committed when it succeeds,
    // rolled back when it fails.
    using Body = std::function<tl::expected<void, Error>()>;
    [[nodiscard]] tl::expected<void, Error> transaction(TransactionKind kind, const Body& body);
    // Runs `body`, the reads that decide what the run does, as a look (TransactionKind::Look),
    // made again a few times when the server aborts it to let another through (a cluster node
    // applying another's schema change, a serialization failure).
    [[nodiscard]] tl::expected<void, Error> look(const Body& body);
    bool in_transaction() const {
        return std::visit([](const auto& c) { return c.in_transaction(); }, connection_);
    }

    // All statements in one transaction: the summed row counts, or the first failure with
    // everything rolled back.
    [[nodiscard]] tl::expected<std::uint64_t, Error> execute_in_transaction(
        std::span<const ParamStatement> statements);
    // Inserts rows of `columns` into `table` (fixed names), `values` holding them row after
    // row, all in one transaction, by the back end's fastest way (many rows per statement, or
    // COPY). A failure leaves the database as inserting each row on its own with autocommit
    // would have left it: the rows before the failing one committed, it and those after it
    // not; the failing row's error is returned.
    [[nodiscard]] tl::expected<std::uint64_t, Error> insert_rows(
        std::string_view table, std::span<const std::string_view> columns,
        std::span<const SqlParam> values);

    // Reads the rows of `sql` in their order, at most `chunk_rows` at a time, without holding
    // more than one chunk; `consume` takes each chunk before more is read and may use the
    // engine meanwhile. The first failure, of the read or of `consume`, ends it.
    using ChunkConsumer = std::function<tl::expected<void, Error>(const RowChunk&)>;
    [[nodiscard]] tl::expected<void, Error> read_in_chunks(std::string_view sql,
                                                           std::size_t chunk_rows,
                                                           const ChunkConsumer& consume);
    // The same for a grouping, whose result the server computes whole before handing over its
    // first row: read so that the server may spread the work over several processes.
    [[nodiscard]] tl::expected<void, Error> read_grouped_in_chunks(std::string_view sql,
                                                                   std::size_t chunk_rows,
                                                                   const ChunkConsumer& consume);

    [[nodiscard]] tl::expected<std::int64_t, Error> fetch_i64(std::string_view sql);
    [[nodiscard]] tl::expected<std::optional<std::string>, Error> fetch_optional_text(
        std::string_view sql);
    [[nodiscard]] tl::expected<std::vector<TextRow>, Error> fetch_rows(
        std::string_view sql, std::span<const SqlParam> params = {});
    [[nodiscard]] tl::expected<std::optional<TextRow>, Error> fetch_first_row(
        std::string_view sql, std::span<const SqlParam> params = {});

    // SQLite only: makes `function` callable by `name` with `args` arguments in the SQL of this
    // connection, until it is dropped. The other servers cannot run the tool's code: there it
    // fails.
    [[nodiscard]] tl::expected<void, Error> define_function(std::string_view name, int args,
                                                            SqlFunction function);
    [[nodiscard]] tl::expected<void, Error> drop_function(std::string_view name, int args);

    // The placeholder for the n-th parameter (from 1) of a statement on this back end.
    std::string placeholder(int n) const { return backend().placeholder(n); }

    // A failure of the connection as an Error with the server's code and its meaning; with the
    // statement, also logged at debug level. For a back end's own code that talks to its
    // connection class.
    static Error failure(DbError error);
    static Error failure(std::string_view sql, DbError error);

  private:
    // The exact way: one statement per row in one transaction, the rows before a failing one
    // put back in a transaction of their own.
    [[nodiscard]] tl::expected<std::uint64_t, Error> insert_row_by_row(
        std::string_view sql, std::size_t width, std::span<const SqlParam> values);
    [[nodiscard]] tl::expected<void, Error> read_chunked(std::string_view sql,
                                                         std::size_t chunk_rows,
                                                         const ChunkConsumer& consume,
                                                         bool grouped);

    Engine(AnyConnection connection, std::vector<std::string> socket_candidates)
        : connection_(std::move(connection)), socket_candidates_(std::move(socket_candidates)) {}

    template <typename F>
    auto with_connection(F&& f) {
        return std::visit(std::forward<F>(f), connection_);
    }
    // A read outside any transaction, made again when the server aborted it to let another
    // through: it changed nothing.
    template <typename Read>
    auto read_again_if_aborted(Read read) -> decltype(read());

    AnyConnection connection_;
    std::vector<std::string> socket_candidates_;
};

}  // namespace kelstats::db
