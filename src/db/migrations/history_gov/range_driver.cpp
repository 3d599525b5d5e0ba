/*
 * Takes the path through the planned ranges in order, stopping at the first error or once the path
 * reports itself finished.
 */
#include "db/migrations/history_gov/range_driver.hpp"

#include "core/try.hpp"

namespace kelstats::db::migrations::history_gov {

tl::expected<void, Error> copy_by_ranges(Conversion& conversion, const Ranges& ranges,
                                         UidSource& uids, RangePath& path) {
    std::optional<std::int64_t> lower;
    for (std::size_t next = 0; next < ranges.count(); ++next) {
        const TsRange range{lower, ranges.upper(next), ranges.rows_of(next)};
        TRY_ASSIGN(const RangePath::Next step, path.copy_range(range));
        // This exit also skips the path's finish().
        if (step == RangePath::Next::Finished) {
            return {};
        }
        uids.tell_met(conversion.users, range.upper);
        TRY(path.range_told(range));
        if (range.upper) {
            conversion.progress.report();
            // Bounds 10 and 20 give the ranges up to 10, 11 to 20, and above 20.
            lower = range.upper;
        }
    }
    return path.finish();
}

}  // namespace kelstats::db::migrations::history_gov
