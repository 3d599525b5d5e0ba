// The ranges of time stamps in which the server copies the old rows: the same pages a copy by
// the tool would read, made whole. A range closes with the time stamp that brings it to a
// page of rows, and holds every row of that time stamp, so that rows of one key never span
// two ranges.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <tl/expected.hpp>

#include "core/error.hpp"

namespace kelstats::db::migrations::history_gov {

using core::Error;

// The closed ranges' upper time stamps and numbers of rows (those of the closing time stamp
// included), then an open last range.
struct Ranges {
    std::vector<std::int64_t> bounds;
    std::vector<std::uint64_t> rows;
    std::uint64_t ranged = 0;  // the rows of all ranges together
    std::uint64_t all = 0;     // every row planned, in a range or not
    bool whole = true;         // every time stamp met was a whole number

    // The ranges, the open last one included.
    std::size_t count() const { return bounds.size() + 1; }
    // The upper time stamp of range `i`; none for the open last one.
    std::optional<std::int64_t> upper(std::size_t i) const {
        return i < bounds.size() ? std::optional(bounds[i]) : std::nullopt;
    }
    // The rows of range `i`.
    std::uint64_t rows_of(std::size_t i) const;
};

// Where a time stamp that is not a whole number goes: into the range it is met in (SQLite,
// whose NULL, fractions and text sort among the numbers and fail that range's insert; MySQL,
// whose NULLs come first), or outside every range (PostgreSQL, whose NULLs come last).
enum class NotWhole { InRange, Outside };

// Builds the ranges from the old rows' time stamps in reading order: row by row, or a time
// stamp with its number of rows at a time. A range that would close on a time stamp that is
// not a whole number cannot be bounded: the plan ends there, and the last range takes the
// rest.
class RangePlanner {
  public:
    RangePlanner(std::size_t page_size, NotWhole not_whole)
        : page_size_(page_size), not_whole_(not_whole) {}

    void add(std::optional<std::int64_t> ts, std::uint64_t rows);
    Ranges finish() &&;

  private:
    std::size_t page_size_;
    NotWhole not_whole_;
    Ranges ranges_;
    std::uint64_t rows_ = 0;
    std::uint64_t outside_ = 0;
    std::uint64_t in_range_ = 0;
    std::optional<std::int64_t> closing_;  // the time stamp closing the range, once it holds a page
    bool planning_ = true;
};

// A range of `rows` rows cannot give more: a count that says otherwise means the ranges were
// not what the plan found, and nothing after it can be trusted.
[[nodiscard]] tl::expected<void, Error> inserted_from_range(std::uint64_t inserted,
                                                            std::uint64_t rows);

}  // namespace kelstats::db::migrations::history_gov
