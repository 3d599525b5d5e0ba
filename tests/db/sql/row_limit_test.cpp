/*
 * Feeds SQL texts and a maximum to apply_row_limit and compares the rewritten statement. A
 * statement without a recognised LIMIT at its end gets one appended, a larger number is lowered,
 * and a smaller one or a placeholder stays.
 */
#include "db/sql/row_limit.hpp"

#include <gtest/gtest.h>

namespace kelstats::db {
namespace {

TEST(RowLimit, AddsLowersOrLeavesTheLimit) {
    struct Case {
        std::string_view sql;
        std::uint64_t max;
        std::string_view expected;
    };
    // A recognised clause is written anew up to its number, so "limit 5 offset 20" becomes "LIMIT
    // 5 offset 20" and "+8" becomes "8", while the tail keeps its case. 18446744073709551615 is
    // the largest unsigned 64-bit value and is lowered to 4; one more no longer fits, and that
    // statement comes back unchanged.
    const Case cases[] = {
        {"SELECT uid FROM t", 1, "SELECT uid FROM t LIMIT 1"},
        {"  SELECT uid FROM t ;; ", 1, "SELECT uid FROM t LIMIT 1"},
        {"SELECT a FROM t; ;", 3, "SELECT a FROM t; LIMIT 3"},  // a blank stops the stripping
        {"SELECT * FROM t LIMIT 50;", 10, "SELECT * FROM t LIMIT 10"},
        {"SELECT * FROM t LIMIT 5", 10, "SELECT * FROM t LIMIT 5"},  // never raised
        {"SELECT * FROM t limit 5 offset 20", 10, "SELECT * FROM t LIMIT 5 offset 20"},
        {"SELECT * FROM t LIMIT 50 OFFSET 7", 2, "SELECT * FROM t LIMIT 2 OFFSET 7"},
        {"SELECT * FROM t LIMIT +8", 9, "SELECT * FROM t LIMIT 8"},
        {"SELECT * FROM t LIMIT 18446744073709551615", 4, "SELECT * FROM t LIMIT 4"},
        {"SELECT * FROM t LIMIT 18446744073709551616", 4,
         "SELECT * FROM t LIMIT 18446744073709551616"},
        {"SELECT * FROM t LIMIT ?", 1, "SELECT * FROM t LIMIT ?"},
        {"SELECT * FROM t LIMIT $1", 1, "SELECT * FROM t LIMIT $1"},
        {"SELECT * FROM unlimited", 1, "SELECT * FROM unlimited LIMIT 1"},
        // The outer LIMIT is the last one.
        {"SELECT * FROM (SELECT x FROM t LIMIT 100) s LIMIT 30", 5,
         "SELECT * FROM (SELECT x FROM t LIMIT 100) s LIMIT 5"},
        // Only plain spaces count around the keywords.
        {"SELECT * FROM t\nLIMIT 50", 10, "SELECT * FROM t\nLIMIT 50 LIMIT 10"},
        {"SELECT * FROM t\tLIMIT 50", 10, "SELECT * FROM t\tLIMIT 50 LIMIT 10"},
        {"SELECT * FROM t LIMIT 50\nOFFSET 3", 10, "SELECT * FROM t LIMIT 50\nOFFSET 3"},
    };
    for (const Case& c : cases) {
        // The cases have no names, so the statement itself identifies a failure.
        EXPECT_EQ(apply_row_limit(c.sql, c.max), c.expected) << c.sql;
    }
}

}  // namespace
}  // namespace kelstats::db
