// The tool's conversion of old governor history rows, the reference every other path is held
// to: each column's value rules, and which rows are skipped. Pure: the uids come from the
// caller.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/error.hpp"
#include "db/sql/row_chunk.hpp"
#include "db/sql/sql.hpp"

namespace kelstats::db::migrations::history_gov {

using core::Error;

// The uid of a (user name, server id) pair, -1 for none.
using UidOf = std::function<tl::expected<std::int64_t, Error>(std::string_view username,
                                                              std::string_view server_id)>;

struct ConvertedRows {
    std::uint64_t converted = 0;
    std::uint64_t skipped = 0;
};

// Appends to `values` the INSERT values, in kInsertColumns' order, of the chunk's rows whose
// pair has a uid; the others are skipped, as is every row of a chunk without a user name or a
// server id column. A failing look-up ends it.
// Values: the time stamp as a whole number (0 when it reads as none); the floats as doubles
// and the limits as whole numbers, NULL when they read as neither; a number the back end gave
// as one is taken as it is, any other value by its text.
[[nodiscard]] tl::expected<ConvertedRows, Error> convert_rows(const RowChunk& chunk,
                                                              const UidOf& uid_of,
                                                              std::vector<SqlParam>& values);

}  // namespace kelstats::db::migrations::history_gov
