// One MySQL/MariaDB connection through MariaDB Connector/C. Every statement is a server-side
// prepared statement, so values are always bound and never spliced into SQL text.
#pragma once

#include <chrono>
#include <map>
#include <memory>

#include "db/backend.hpp"

struct st_mysql;
struct st_mysql_stmt;

namespace kelstats::db {

// What a "mysql://user:password@host:port/database" address says; the password and names
// are percent-decoded.
struct MysqlOptions {
    std::string user;
    std::string password;
    std::string host;
    unsigned port = 3306;
    std::string database;
    std::string socket;  // when set, connect through this local socket instead of TCP
};

tl::expected<MysqlOptions, std::string> parse_mysql_url(std::string_view url);

class MysqlConnection {
  public:
    static tl::expected<MysqlConnection, ConnectFailure> open(const MysqlOptions& options,
                                                              std::chrono::seconds timeout);
    MysqlConnection(MysqlConnection&&) noexcept;
    MysqlConnection& operator=(MysqlConnection&&) noexcept;
    ~MysqlConnection();

    DbResult<std::uint64_t> execute(std::string_view sql, std::span<const SqlParam> params);
    DbResult<std::vector<TextRow>> query(std::string_view sql, std::span<const SqlParam> params);
    DbResult<std::int64_t> query_i64(std::string_view sql);
    DbResult<std::optional<std::string>> query_optional_text(std::string_view sql);
    // Streams the result of `sql` through a second connection of its own, so that this one
    // stays free for the sink, handing over at most `chunk_rows` rows at a time.
    DbResult<void> read_in_chunks(std::string_view sql, std::size_t chunk_rows,
                                  const ChunkSink& sink);
    // All rows inserted in one transaction, many rows per statement, or none.
    DbResult<std::uint64_t> bulk_insert(std::string_view table,
                                        std::span<const std::string_view> columns,
                                        std::span<const SqlParam> values);
    DbResult<void> begin();
    DbResult<void> commit();
    DbResult<void> rollback();

  private:
    class Statement;
    MysqlConnection(st_mysql* mysql, MysqlOptions options, std::chrono::seconds timeout);
    DbResult<Statement> run(std::string_view sql, std::span<const SqlParam> params);
    DbResult<void> simple(std::string_view sql);

    // The first value of a query's first row with its column's type; no text when there is
    // no row.
    struct FirstValue;
    DbResult<FirstValue> first_value(std::string_view sql);
    std::string error_text() const;

    st_mysql* mysql_ = nullptr;
    MysqlOptions options_;  // how this connection was made, for a second one
    std::chrono::seconds timeout_{};
    std::map<std::string, st_mysql_stmt*, std::less<>> cache_;
};

}  // namespace kelstats::db
