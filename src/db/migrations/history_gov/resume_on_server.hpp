// The finishing of an interrupted conversion where the old table's columns hold what their
// types say: the server converts the rows one range of time stamps at a time. A range the
// interrupted run never reached is inserted as a first copy would insert it, one it did reach
// is compared with the new table first, and the rows only the tool can convert go the tool's
// way (resume_in_tool.hpp), range by range, and those without a whole-number time stamp at
// the end.
#pragma once

#include <tl/expected.hpp>

#include "db/migrations/history_gov/conversion.hpp"
#include "db/migrations/history_gov/resume_in_tool.hpp"

namespace kelstats::db::migrations::history_gov {

// The whole old table, counted into `tally`; the progress counts its rows as it reads their
// time stamps or users.
[[nodiscard]] tl::expected<void, Error> resume_on_server(Conversion& conversion, Tally& tally);

}  // namespace kelstats::db::migrations::history_gov
