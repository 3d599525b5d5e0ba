// One PostgreSQL connection through libpq. Parameters travel typed (INT8, FLOAT8, TEXT) and
// separately from the SQL text.
#pragma once

#include <chrono>
#include <memory>

#include "db/drivers/connection.hpp"

struct pg_conn;
struct pg_result;

namespace kelstats::db {

class PostgresConnection {
  public:
    static constexpr DbKind KIND = DbKind::Postgresql;
    // A standby whose server started less than this ago, reached where a primary is expected,
    // is taken for a primary being switched over: a proxy sends connections to the former
    // primary, restarted as a standby, for some seconds after a switchover, until its health
    // checks fail. A standby named on purpose has been up for longer.
    static constexpr std::chrono::seconds RESTARTED_STANDBY_WINDOW{15};

    // Opens the connection address `url` ("postgres://..."), waiting at most `timeout` for
    // the server.
    [[nodiscard]] static tl::expected<PostgresConnection, ConnectFailure> open(
        const std::string& url, std::chrono::seconds timeout);

    [[nodiscard]] DbResult<std::uint64_t> execute(std::string_view sql,
                                                  std::span<const SqlParam> params);
    [[nodiscard]] DbResult<std::vector<TextRow>> query(std::string_view sql,
                                                       std::span<const SqlParam> params);
    [[nodiscard]] DbResult<std::int64_t> query_i64(std::string_view sql);
    [[nodiscard]] DbResult<std::optional<std::string>> query_optional_text(std::string_view sql);
    // Reads the result of `sql` through a cursor on a second connection of its own, so that
    // this one stays free for the sink, at most `chunk_rows` rows at a time.
    [[nodiscard]] DbResult<void> read_in_chunks(std::string_view sql, std::size_t chunk_rows,
                                                const ChunkSink& sink);
    // Reads the result of `sql` as `read_in_chunks` does, but streamed from one plain query
    // instead of a cursor, which PostgreSQL never plans in parallel: for a grouping, whose
    // result the server computes whole before its first row anyway.
    [[nodiscard]] DbResult<void> read_grouped(std::string_view sql, std::size_t chunk_rows,
                                              const ChunkSink& sink);
    // All rows copied in one transaction with COPY, or none.
    [[nodiscard]] DbResult<std::uint64_t> bulk_insert(std::string_view table,
                                                      std::span<const std::string_view> columns,
                                                      std::span<const SqlParam> values);
    // Plain: BEGIN. A look is a read-only SERIALIZABLE transaction and a checked change a
    // SERIALIZABLE one: pgpool-II never sends the reads of a serializable transaction to a
    // standby, whatever its load-balancing settings, and a standby refuses one rather than
    // answer from behind. On a standby reached directly, which refuses them, the same without:
    // the standby is all there is to read.
    [[nodiscard]] DbResult<bool> begin(TransactionKind kind);
    [[nodiscard]] DbResult<void> commit() { return simple("COMMIT"); }
    [[nodiscard]] DbResult<void> rollback() { return simple("ROLLBACK"); }
    bool in_transaction() const;
    // The process id the server gave at the start of the connection; a pooler gives one of
    // its own making.
    std::int64_t startup_backend_pid() const;

  private:
    struct Finish {
        void operator()(pg_conn* c) const;
    };
    struct Clear {
        void operator()(pg_result* r) const;
    };
    using ResultPtr = std::unique_ptr<pg_result, Clear>;

    PostgresConnection(pg_conn* conn, std::string url) : conn_(conn), url_(std::move(url)) {}
    // Whether the server is a standby that has just restarted (see RESTARTED_STANDBY_WINDOW):
    // its uptime, or nothing for a primary or a standby up for longer.
    [[nodiscard]] DbResult<std::optional<std::int64_t>> restarted_standby();
    // `read`, a query on this connection, in a look of its own unless a transaction is open.
    template <typename Read>
    auto in_look(Read read) -> decltype(read());
    // A second connection like this one, for a read beside it.
    [[nodiscard]] tl::expected<PostgresConnection, ConnectFailure> open_reader() const;
    [[nodiscard]] DbResult<ResultPtr> run(std::string_view sql, std::span<const SqlParam> params);
    // The readings of query(), query_i64() and query_optional_text(), in whatever transaction
    // is open.
    [[nodiscard]] DbResult<std::vector<TextRow>> rows(std::string_view sql,
                                                      std::span<const SqlParam> params);
    [[nodiscard]] DbResult<std::int64_t> first_i64(std::string_view sql);
    [[nodiscard]] DbResult<std::optional<std::string>> first_text(std::string_view sql);
    [[nodiscard]] DbResult<void> simple(const std::string& sql);
    // Sends `sql` for its rows to come one result each, within the open transaction.
    [[nodiscard]] DbResult<void> send_single_rows(std::string_view sql);
    // A bulk insert's COPY: begun into `columns` of `table`, sent (`width` values a row), its
    // count of rows read.
    [[nodiscard]] DbResult<void> start_copy(std::string_view table,
                                            std::span<const std::string_view> columns);
    [[nodiscard]] DbResult<void> send_copy_rows(std::span<const SqlParam> values,
                                                std::size_t width);
    [[nodiscard]] DbResult<std::uint64_t> copy_result();
    // Reads and drops whatever results are left of the last query.
    void drain_results();
    // The failure, with its SQLSTATE (the code the server gives it) and what it means.
    DbError error_text(const pg_result* result) const;

    std::unique_ptr<pg_conn, Finish> conn_;
    std::string url_;       // how this connection was made, for a second one
    bool standby_ = false;  // a hot standby reached directly, found when it refused a look
};

static_assert(Connection<PostgresConnection>);

}  // namespace kelstats::db
