#include "db/migrations/history_gov/range_plan.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace kelstats::db::migrations::history_gov {
namespace {

using Ts = std::optional<std::int64_t>;

struct PlanCase {
    const char* name;
    std::size_t page_size;
    NotWhole not_whole;
    std::vector<std::pair<Ts, std::uint64_t>> groups;  // (time stamp, rows) in reading order
    std::vector<std::int64_t> bounds;
    std::vector<std::uint64_t> rows;  // of each range, the open last one included
    std::uint64_t ranged;
    bool whole;
};

TEST(RangePlan, ARangeClosesWithTheTimeStampThatBringsItToAPage) {
    const Ts none;
    const PlanCase cases[] = {
        {"an empty table", 4, NotWhole::InRange, {}, {}, {0}, 0, true},
        {"a single row", 4, NotWhole::InRange, {{5, 1}}, {}, {1}, 1, true},
        {"exactly a page", 2, NotWhole::InRange, {{1, 1}, {2, 1}}, {2}, {2, 0}, 2, true},
        {"a closing time stamp keeps all its rows",
         2,
         NotWhole::InRange,
         {{1, 1}, {2, 3}, {3, 1}},
         {2},
         {4, 1},
         5,
         true},
        {"a time stamp of more rows than a page is one range",
         2,
         NotWhole::InRange,
         {{1, 5}, {2, 1}, {3, 1}, {4, 1}},
         {1, 3},
         {5, 2, 1},
         8,
         true},
        {"a NULL first (SQLite, MySQL) counts in the first range",
         2,
         NotWhole::InRange,
         {{none, 1}, {1, 1}, {2, 1}},
         {1},
         {2, 1},
         3,
         false},
        {"no range closes on a time stamp that is not whole: the last takes the rest",
         2,
         NotWhole::InRange,
         {{1, 1}, {none, 1}, {5, 3}, {6, 9}},
         {},
         {14},
         14,
         false},
        {"NULLs last (PostgreSQL) lie outside every range",
         2,
         NotWhole::Outside,
         {{1, 1}, {2, 1}, {3, 1}, {none, 4}},
         {2},
         {2, 1},
         3,
         false},
    };
    for (const PlanCase& c : cases) {
        SCOPED_TRACE(c.name);
        RangePlanner planner(c.page_size, c.not_whole);
        std::uint64_t all = 0;
        for (const auto& [ts, rows] : c.groups) {
            planner.add(ts, rows);
            all += rows;
        }
        const Ranges ranges = std::move(planner).finish();
        EXPECT_EQ(ranges.bounds, c.bounds);
        ASSERT_EQ(ranges.count(), c.rows.size());
        for (std::size_t i = 0; i < ranges.count(); ++i) {
            EXPECT_EQ(ranges.rows_of(i), c.rows[i]) << "range " << i;
            EXPECT_EQ(ranges.upper(i), i < c.bounds.size() ? Ts(c.bounds[i]) : Ts()) << i;
        }
        EXPECT_EQ(ranges.ranged, c.ranged);
        EXPECT_EQ(ranges.all, all);
        EXPECT_EQ(ranges.whole, c.whole);
    }
}

// The plan is built from every row where the pairs are read row by row, and from the number of
// rows of each time stamp elsewhere: both must find the same ranges, or the server's copy would
// page otherwise on one back end than on another.
TEST(RangePlan, RowByRowAndByTimeStampGroupsGiveOnePlan) {
    std::mt19937 random(20261219);
    for (int round = 0; round < 300; ++round) {
        const std::size_t page_size = 1 + random() % 6;
        const NotWhole not_whole = round % 2 == 0 ? NotWhole::InRange : NotWhole::Outside;
        // Time stamps in reading order: a NULL or two first, or last where they lie outside.
        std::vector<std::pair<Ts, std::uint64_t>> groups;
        const bool nulls = random() % 3 == 0;
        if (nulls && not_whole == NotWhole::InRange) {
            groups.push_back({Ts(), 1 + random() % 3});
        }
        std::int64_t ts = 0;
        for (std::size_t n = random() % 30; n > 0; --n) {
            ts += 1 + static_cast<std::int64_t>(random() % 3);
            groups.push_back({ts, 1 + random() % (2 * page_size)});
        }
        if (nulls && not_whole == NotWhole::Outside) {
            groups.push_back({Ts(), 1 + random() % 3});
        }
        RangePlanner by_group(page_size, not_whole);
        RangePlanner by_row(page_size, not_whole);
        for (const auto& [group_ts, rows] : groups) {
            by_group.add(group_ts, rows);
            for (std::uint64_t i = 0; i < rows; ++i) {
                by_row.add(group_ts, 1);
            }
        }
        const Ranges a = std::move(by_group).finish();
        const Ranges b = std::move(by_row).finish();
        SCOPED_TRACE("round " + std::to_string(round));
        EXPECT_EQ(a.bounds, b.bounds);
        EXPECT_EQ(a.rows, b.rows);
        EXPECT_EQ(a.ranged, b.ranged);
        EXPECT_EQ(a.all, b.all);
        // Every closed range holds at least a page, and no time stamp spans two ranges.
        for (std::size_t i = 0; i < a.rows.size(); ++i) {
            EXPECT_GE(a.rows[i], page_size);
        }
    }
}

TEST(RangePlan, AServerThatInsertsMoreThanARangeHoldsIsAnError) {
    EXPECT_TRUE(inserted_from_range(4, 4));
    EXPECT_TRUE(inserted_from_range(0, 4));
    const auto more = inserted_from_range(5, 4);
    ASSERT_FALSE(more);
    EXPECT_NE(more.error().display().find("inserted 5 rows from a range of 4"), std::string::npos);
}

}  // namespace
}  // namespace kelstats::db::migrations::history_gov
