// Capping the number of rows a query may return, keeping a lower LIMIT and any OFFSET.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelstats::db {

// Appends " LIMIT max" to a query without one, lowers an existing LIMIT to `max` (never
// raises it), and leaves a query whose LIMIT value is not a plain number unchanged. Only
// " limit " and " offset " between plain spaces are recognised.
std::string apply_row_limit(std::string_view sql, std::uint64_t max);

}  // namespace kelstats::db
