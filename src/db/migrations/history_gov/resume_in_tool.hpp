// The rows of an interrupted conversion that the tool converts when it finishes it: converted
// in the tool into a staging table, numbered in reading order, then added where the new table
// lacks their key (the first of several rows with one key wins, as it would have), and those
// whose very values the new table holds counted.
#pragma once

#include <cstdint>
#include <string_view>

#include <tl/expected.hpp>

#include "db/migrations/history_gov/conversion.hpp"

namespace kelstats::db::migrations::history_gov {

// What the passes of the finishing found: rows added now, and converted rows whose very
// values the new table holds (added now or before).
struct Tally {
    std::uint64_t added = 0;
    std::uint64_t in_place = 0;
};

// The old rows that `where` selects (all when empty), converted in the tool, staged, then
// added where the new table lacks their key.
[[nodiscard]] tl::expected<void, Error> resume_in_tool(Conversion& conversion,
                                                       std::string_view where, Tally& tally);

}  // namespace kelstats::db::migrations::history_gov
