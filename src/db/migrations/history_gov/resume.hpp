// Finishing a governor history conversion that stopped after the old table was moved aside.
// Every set-aside row is converted again; those whose key the new table lacks are added, in
// reading order (the first of several rows with one key wins, as it would have), and the rest
// are told apart by their values: already converted, or in conflict.
#pragma once

#include <cstdint>

#include <tl/expected.hpp>

#include "db/migrations/history_gov/conversion.hpp"

namespace kelstats::db::migrations::history_gov {

struct Resumed {
    std::uint64_t added = 0;        // rows added now
    std::uint64_t already = 0;      // rows the interrupted run had converted
    std::uint64_t conflicting = 0;  // rows whose key the new table holds with other values
};

// Where the old table's columns hold what their types say, the server converts the rows one
// range of time stamps at a time: a range the interrupted run never reached is inserted as a
// first copy would insert it, one it did reach is compared with the new table first, and the
// rows only the tool can convert are converted in the tool into a staging table and compared
// from there. Otherwise the tool converts them all that way.
[[nodiscard]] tl::expected<Resumed, Error> finish_interrupted(Conversion& conversion);

}  // namespace kelstats::db::migrations::history_gov
