// The first copy of the governor history done by the server itself, where it can be done
// exactly as the tool would do it: a range of time stamps (at least a page) at a time, one
// INSERT ... SELECT and one transaction each. The WARN of each user without a uid is written
// when its range is done, in the tool's order. When a range fails (a key met twice, a value
// only the tool converts), the rows back to the last page boundary are taken back and the tool
// copies the rest page by page, so that it ends as a copy done wholly by the tool would have:
// the same rows in place, the same error.
#pragma once

#include <tl/expected.hpp>

#include "db/migrations/history_gov/conversion.hpp"

namespace kelstats::db::migrations::history_gov {

// Whether the server can copy the old rows, in `table` (still under the new table's name
// before it is moved aside), exactly as the tool would: its columns' types allow it, and no
// row lacks what places it in reading order.
[[nodiscard]] tl::expected<bool, Error> server_can_copy(Conversion& conversion,
                                                        const std::string& table);

[[nodiscard]] tl::expected<void, Error> copy_on_server(Conversion& conversion);

}  // namespace kelstats::db::migrations::history_gov
