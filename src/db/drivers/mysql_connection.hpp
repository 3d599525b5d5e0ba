// One MySQL/MariaDB connection through MariaDB Connector/C. Every statement is a server-side
// prepared statement, so values are always bound and never spliced into SQL text.
#pragma once

#include <chrono>
#include <memory>

#include "db/address/mysql_url.hpp"
#include "db/drivers/connection.hpp"
#include "db/drivers/statement_cache.hpp"

struct st_mysql;
struct st_mysql_stmt;

namespace kelstats::db {

using db::MysqlOptions;

class MysqlConnection {
  public:
    static constexpr DbKind KIND = DbKind::Mysql;

    [[nodiscard]] static tl::expected<MysqlConnection, ConnectFailure> open(
        const MysqlOptions& options, std::chrono::seconds timeout);
    // Another server of the same deployment (a replica, a cluster node) as this connection's
    // user, with its database and TLS, over TCP to `host` at `port` (this connection's port
    // when 0); one attempt.
    [[nodiscard]] tl::expected<MysqlConnection, ConnectFailure> open_another(
        const std::string& host, unsigned port, std::chrono::seconds timeout) const;
    [[nodiscard]] DbResult<std::uint64_t> execute(std::string_view sql,
                                                  std::span<const SqlParam> params);
    [[nodiscard]] DbResult<std::vector<TextRow>> query(std::string_view sql,
                                                       std::span<const SqlParam> params);
    // An administrative SHOW statement, through the plain text protocol: every value as the
    // server writes it, unsigned numbers too (which `query` reads as "NULL").
    [[nodiscard]] DbResult<std::vector<TextRow>> show(std::string_view statement);
    [[nodiscard]] DbResult<std::int64_t> query_i64(std::string_view sql);
    [[nodiscard]] DbResult<std::optional<std::string>> query_optional_text(std::string_view sql);
    // Streams the result of `sql` through a second connection of its own, so that this one
    // stays free for the sink, handing over at most `chunk_rows` rows at a time.
    [[nodiscard]] DbResult<void> read_in_chunks(std::string_view sql, std::size_t chunk_rows,
                                                const ChunkSink& sink);
    // All rows inserted in one transaction, many rows per statement, or none.
    [[nodiscard]] DbResult<std::uint64_t> bulk_insert(std::string_view table,
                                                      std::span<const std::string_view> columns,
                                                      std::span<const SqlParam> values);
    // Plain and checked: START TRANSACTION (a schema change in it commits on its own, so a
    // change that checks first does so right before it acts, on the same connection). A look
    // needs none: the connection reads the one server it is connected to, and a transaction
    // would hold the metadata locks of what it read until its end.
    [[nodiscard]] DbResult<bool> begin(TransactionKind kind);
    // As the server said after the last statement: a schema change ends a transaction.
    bool in_transaction() const;
    [[nodiscard]] DbResult<void> commit();
    [[nodiscard]] DbResult<void> rollback();
    // Whether the server is a Galera cluster node (wsrep_on), as it said at the connection's
    // start.
    bool cluster_node() const { return cluster_node_; }

  private:
    struct Close {
        void operator()(st_mysql* mysql) const;
    };
    struct CloseStatement {
        void operator()(st_mysql_stmt* stmt) const;
    };
    using StmtPtr = std::unique_ptr<st_mysql_stmt, CloseStatement>;
    using Cache = StatementCache<StmtPtr>;

    class Statement;
    MysqlConnection(st_mysql* mysql, MysqlOptions options);
    // Right after the login: whether the server is a Galera node, and if so that it is ready
    // for clients and this session reads what the cluster has committed.
    [[nodiscard]] tl::expected<void, ConnectFailure> join_cluster();
    [[nodiscard]] DbResult<Statement> run(std::string_view sql, std::span<const SqlParam> params);
    [[nodiscard]] DbResult<void> simple(std::string_view sql);

    // The first value of a query's first row with its column's type; no text when there is
    // no row.
    struct FirstValue;
    [[nodiscard]] DbResult<FirstValue> first_value(std::string_view sql);
    // The connection's last failure, with its error number and what it means.
    DbError error_text() const;

    // The kept statements are closed before the connection they belong to.
    std::unique_ptr<st_mysql, Close> mysql_;
    MysqlOptions options_;  // how this connection was made, for a second one
    Cache cache_;
    bool cluster_node_ = false;
};

static_assert(Connection<MysqlConnection>);

}  // namespace kelstats::db
