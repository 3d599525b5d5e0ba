/*
 * Checks how rows of the old history table become the parameters of an insert. A helper packs
 * literal cells into a chunk, keeping each one's type as a back end would, and another supplies a
 * look-up from user and server to uid; convert_rows takes both and fills a vector of values. One
 * test compares that vector column by column, the other covers rows that yield no values and a
 * look-up that fails.
 */
#include "db/migrations/history_gov/row_conversion.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "db/migrations/history_gov/tables.hpp"

namespace kelstats::db::migrations::history_gov {
namespace {

using P = SqlParam;

// One old column's value as a back end hands it over: a number kept as one, or text.
using Cell = std::variant<std::int64_t, double, std::string>;

// The type a cell is written with picks the setter, so std::int64_t{2}, 2.0 and "2" put three
// different inputs in the same column. A row must not have more cells than there are columns.
RowChunk chunk_of(std::vector<std::string> columns, const std::vector<std::vector<Cell>>& rows) {
    RowChunk chunk;
    chunk.columns = std::move(columns);
    chunk.clear(rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
        for (std::size_t c = 0; c < rows[r].size(); ++c) {
            if (const auto* i = std::get_if<std::int64_t>(&rows[r][c])) {
                chunk.set_integer(r, c, *i);
            } else if (const auto* d = std::get_if<double>(&rows[r][c])) {
                chunk.set_real(r, c, *d);
            } else {
                chunk.set_text(r, c, std::get<std::string>(rows[r][c]));
            }
        }
    }
    chunk.rows = rows.size();
    return chunk;
}

// Cells of the test rows stand in this order. The expected parameters differ from it: the uid
// takes the place of the user name, and the server id moves from last to third.
const std::vector<std::string> kOldColumns = {"ts",
                                              "username",
                                              "sum_cpu",
                                              "sum_write",
                                              "sum_read",
                                              "limit_cpu_on_period_end",
                                              "limit_read_on_period_end",
                                              "limit_write_on_period_end",
                                              "cause_of_restrict",
                                              "server_id"};

// Keys are written "user@server". A pair that is not in the map gives -1, which is a value and not
// an error, so the conversion can go on past it. The map is moved into the returned function,
// which may therefore outlive this call.
UidOf uids(std::map<std::string, std::int64_t> known) {
    return
        [known = std::move(known)](std::string_view user,
                                   std::string_view server) -> tl::expected<std::int64_t, Error> {
            auto it = known.find(std::string(user) + "@" + std::string(server));
            return it == known.end() ? -1 : it->second;
        };
}

// The values rules every other path is compared with: numbers kept as they came, text read
// by its own rules, and whatever reads as neither stored as NULL (a time stamp as 0).
TEST(RowConversion, EachColumnFollowsItsValueRule) {
    // The sums are stored as reals and the limits, cause and time stamp as whole numbers. An
    // integer 2 in sum_write is thus expected as Float(2), while "7.5" as a limit gives NULL. Text
    // must be a number from end to end: "1.5x" and " 1" both give NULL.
    const struct {
        const char* name;
        std::vector<Cell> row;
        std::vector<P> values;
    } cases[] = {
        {"numbers as numbers",
         {std::int64_t{100}, "u", 1.5, std::int64_t{2}, 0.25, std::int64_t{7}, std::int64_t{8},
          std::int64_t{9}, std::int64_t{1}, "srv"},
         {P::Int(100), P::Int(1000), P::Text("srv"), P::Float(1.5), P::Float(2), P::Float(0.25),
          P::Int(7), P::Int(8), P::Int(9), P::Int(1)}},
        {"numbers as text",
         {"100", "u", "1.5e3", "+2", "-0.5", "7", "-8", "+9", "0", "srv"},
         {P::Int(100), P::Int(1000), P::Text("srv"), P::Float(1500), P::Float(2), P::Float(-0.5),
          P::Int(7), P::Int(-8), P::Int(9), P::Int(0)}},
        {"what reads as no number",
         {"NULL", "u", "+-1", "", "1.5x", "7.5", "abc", "NULL", " 1", "srv"},
         {P::Int(0), P::Int(1000), P::Text("srv"), P::Nothing(), P::Nothing(), P::Nothing(),
          P::Nothing(), P::Nothing(), P::Nothing(), P::Nothing()}},
        // A real reads by its shortest text: 3.0 as 3, 2.5 as no whole number.
        {"a real where a whole number belongs",
         {2.5, "u", "inf", "-inf", "0", 3.0, "1", "1", "1", "srv"},
         {P::Int(0), P::Int(1000), P::Text("srv"), P::Float(INFINITY), P::Float(-INFINITY),
          P::Float(0), P::Int(3), P::Int(1), P::Int(1), P::Int(1)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<SqlParam> values;
        auto converted =
            convert_rows(chunk_of(kOldColumns, {c.row}), uids({{"u@srv", 1000}}), values);
        ASSERT_TRUE(converted);
        EXPECT_EQ(converted->converted, 1u);
        EXPECT_EQ(converted->skipped, 0u);
        EXPECT_EQ(values, c.values);
        // One row must give exactly one value for each insert column, NULLs included, or the
        // values after it would shift.
        EXPECT_EQ(values.size(), std::size(kInsertColumns));
    }
}

TEST(RowConversion, RowsWithoutAUidAreSkippedAndAFailingLookUpEndsIt) {
    const std::vector<std::vector<Cell>> rows = {
        {std::int64_t{1}, "known", 1.0, 1.0, 1.0, "1", "1", "1", "1", "srv"},
        {std::int64_t{2}, "unknown", 1.0, 1.0, 1.0, "1", "1", "1", "1", "srv"},
        {std::int64_t{3}, "root", 1.0, 1.0, 1.0, "1", "1", "1", "1", "srv"},
        {std::int64_t{4}, "known", 1.0, 1.0, 1.0, "1", "1", "1", "1", "other"},
    };
    // Only the first row converts. unknown@srv has no uid, root@srv is skipped although its uid 0
    // was found, and known@other fails because a name counts only together with its server.
    std::vector<SqlParam> values;
    auto converted = convert_rows(chunk_of(kOldColumns, rows),
                                  uids({{"known@srv", 5}, {"root@srv", 0}}), values);
    ASSERT_TRUE(converted);
    EXPECT_EQ(converted->converted, 1u);
    EXPECT_EQ(converted->skipped, 3u);
    ASSERT_EQ(values.size(), std::size(kInsertColumns));
    // The time stamp shows that the row kept is the first.
    EXPECT_EQ(values[0], P::Int(1));

    // Column names are matched whatever their case; a chunk without a server id skips all.
    values.clear();
    std::vector<std::string> upper = kOldColumns;
    upper[0] = "TS";
    upper[1] = "UserName";
    converted = convert_rows(chunk_of(upper, {rows[0]}), uids({{"known@srv", 5}}), values);
    ASSERT_TRUE(converted);
    EXPECT_EQ(converted->converted, 1u);
    std::vector<std::string> no_server = kOldColumns;
    // The column is renamed, not removed, so the cells still line up with the columns.
    no_server.back() = "node";
    values.clear();
    converted = convert_rows(chunk_of(no_server, rows), uids({{"known@srv", 5}}), values);
    ASSERT_TRUE(converted);
    EXPECT_EQ(converted->skipped, rows.size());
    EXPECT_TRUE(values.empty());

    // An error from the look-up, unlike -1, fails the whole conversion, and its message must reach
    // the caller.
    const UidOf failing = [](std::string_view,
                             std::string_view) -> tl::expected<std::int64_t, Error> {
        return tl::unexpected(Error::database("the user table is gone"));
    };
    auto failed = convert_rows(chunk_of(kOldColumns, rows), failing, values);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().display().find("the user table is gone"), std::string::npos);
}

}  // namespace
}  // namespace kelstats::db::migrations::history_gov
