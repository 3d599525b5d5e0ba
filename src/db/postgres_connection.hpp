// One PostgreSQL connection through libpq. Parameters travel typed (INT8, FLOAT8, TEXT) and
// separately from the SQL text.
#pragma once

#include <chrono>
#include <map>
#include <memory>

#include "db/backend.hpp"

struct pg_conn;
struct pg_result;

namespace kelstats::db {

class PostgresConnection {
  public:
    // Opens the connection address `url` ("postgres://..."), waiting at most `timeout` for
    // the server.
    static tl::expected<PostgresConnection, ConnectFailure> open(const std::string& url,
                                                                 std::chrono::seconds timeout);

    DbResult<std::uint64_t> execute(std::string_view sql, std::span<const SqlParam> params);
    DbResult<std::vector<TextRow>> query(std::string_view sql, std::span<const SqlParam> params);
    DbResult<std::int64_t> query_i64(std::string_view sql);
    DbResult<std::optional<std::string>> query_optional_text(std::string_view sql);
    DbResult<void> begin() { return simple("BEGIN"); }
    DbResult<void> commit() { return simple("COMMIT"); }
    DbResult<void> rollback() { return simple("ROLLBACK"); }

  private:
    struct Finish {
        void operator()(pg_conn* c) const;
    };
    struct Clear {
        void operator()(pg_result* r) const;
    };
    using ResultPtr = std::unique_ptr<pg_result, Clear>;

    explicit PostgresConnection(pg_conn* conn) : conn_(conn) {}
    DbResult<ResultPtr> run(std::string_view sql, std::span<const SqlParam> params);
    DbResult<void> simple(const char* sql);
    std::string error_text(const pg_result* result) const;

    std::unique_ptr<pg_conn, Finish> conn_;
    // SQL text and parameter types to the name of the prepared statement.
    std::map<std::string, std::string, std::less<>> prepared_;
};

}  // namespace kelstats::db
