// The server's copy of the old table, a range of time stamps at a time in reading order: what
// a first copy and the finishing of an interrupted one share. What is done with each range is
// the path's; after it the driver tells the users without a uid that the range met and, once
// a closed range is done, reports the progress.
#pragma once

#include <cstdint>
#include <optional>

#include <tl/expected.hpp>

#include "db/migrations/history_gov/conversion.hpp"
#include "db/migrations/history_gov/range_plan.hpp"
#include "db/migrations/history_gov/uid_source.hpp"

namespace kelstats::db::migrations::history_gov {

// One range of the plan: the time stamps after `lower` up to `upper` (no bound on a side
// without one), with its rows as planned.
struct TsRange {
    std::optional<std::int64_t> lower, upper;
    std::uint64_t rows = 0;
};

class RangePath {
  public:
    // Whether the copy goes on with the next range, or the path has finished it its own way.
    enum class Next { Range, Finished };
    virtual ~RangePath() = default;

    // Copies `range`, in transactions of its own.
    [[nodiscard]] virtual tl::expected<Next, Error> copy_range(const TsRange& range) = 0;
    // Once the users without a uid whose first rows lie in `range` are told.
    [[nodiscard]] virtual tl::expected<void, Error> range_told(const TsRange& range) {
        static_cast<void>(range);
        return {};
    }
    // After the last range.
    [[nodiscard]] virtual tl::expected<void, Error> finish() = 0;
};

// Takes `path` through every range of `ranges`, `uids` telling the users met.
[[nodiscard]] tl::expected<void, Error> copy_by_ranges(Conversion& conversion, const Ranges& ranges,
                                                       UidSource& uids, RangePath& path);

}  // namespace kelstats::db::migrations::history_gov
