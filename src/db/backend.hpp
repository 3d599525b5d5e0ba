// What every back-end connection offers the engine. Each connection reports failures as the
// access layer's own text; the engine turns them into Error values and logs them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "db/sql.hpp"

namespace kelstats::db {

template <typename T>
using DbResult = tl::expected<T, std::string>;

// A connection that cannot be made: its text, and whether the server refused the TCP
// connection itself (worth retrying) rather than answering with an error.
struct ConnectFailure {
    std::string text;
    bool refused = false;
    int server_errno = 0;  // MySQL error number when the server answered with one
};

// Takes each chunk of a streamed read; false stops the read.
using ChunkSink = std::function<bool(const RowChunk&)>;

// The single-row INSERT of `columns` into `table`, with the given placeholder style.
std::string insert_sql(std::string_view table, std::span<const std::string_view> columns,
                       bool numbered_placeholders);

// The INSERT of `rows` rows at once, "?" placeholders: one statement carries many rows.
std::string multi_row_insert_sql(std::string_view table, std::span<const std::string_view> columns,
                                 std::size_t rows);

inline constexpr std::string_view NO_ROWS_TEXT =
    "no rows returned by a query that expected to return at least one row";
inline constexpr std::string_view POOL_TIMEOUT_TEXT =
    "pool timed out while waiting for an open connection";

}  // namespace kelstats::db
