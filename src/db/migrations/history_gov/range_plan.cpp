/*
 * Cuts time stamps met in reading order into ranges: add() notes a bound as soon as a page fills,
 * but the range's number of rows only when a different time stamp follows, and finish() settles a
 * count still pending.
 */
#include "db/migrations/history_gov/range_plan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace kelstats::db::migrations::history_gov {

std::uint64_t Ranges::rows_of(std::size_t i) const {
    if (i < rows.size()) {
        return rows[i];
    }
    std::uint64_t closed = 0;
    for (const std::uint64_t n : rows) {
        closed += n;
    }
    return ranged - std::min(closed, ranged);
}

void RangePlanner::add(std::optional<std::int64_t> ts, std::uint64_t rows) {
    rows_ += rows;
    ranges_.whole = ranges_.whole && ts.has_value();
    if (!planning_) {
        return;
    }
    // With a page of 100, 60 rows at 5 and 60 at 6 set the bound 6; 10 more at 6 still join,
    // making 130.
    if (closing_ && ts != closing_) {
        ranges_.rows.push_back(in_range_);
        closing_.reset();
        in_range_ = 0;
    }
    if (!ts && not_whole_ == NotWhole::Outside) {
        outside_ += rows;
        return;
    }
    in_range_ += rows;
    if (closing_ || in_range_ < page_size_) {
        return;
    }
    if (ts) {
        ranges_.bounds.push_back(*ts);
        closing_ = ts;
    } else {
        planning_ = false;
    }
}

Ranges RangePlanner::finish() && {
    // Without this the last bound would have no count, and rows_of() would treat its range as the
    // open one.
    if (closing_) {
        ranges_.rows.push_back(in_range_);
    }
    ranges_.ranged = rows_ - std::min(outside_, rows_);
    ranges_.all = rows_;
    return std::move(ranges_);
}

tl::expected<void, Error> inserted_from_range(std::uint64_t inserted, std::uint64_t rows) {
    if (inserted > rows) {
        return tl::unexpected(Error::database(
            fmt::format("the server inserted {} rows from a range of {}", inserted, rows)));
    }
    return {};
}

}  // namespace kelstats::db::migrations::history_gov
