/*
 * Compares float_text with expected plain decimals, including the non-finite values, then checks
 * that extreme values survive being read back.
 */
#include "db/sql/value_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kelstats::db {
namespace {

TEST(FloatText, ShortestPlainDecimal) {
    struct Case {
        double value;
        std::string_view text;
    };
    const Case cases[] = {
        {3.0, "3"},
        {2.5, "2.5"},
        {0.1, "0.1"},
        {-0.25, "-0.25"},
        {1e21, "1000000000000000000000"},
        {1.5e-7, "0.00000015"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(float_text(c.value), c.text);
    }
    // Round trip at the extremes.
    for (double v : {std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min(),
                     0.1 + 0.2}) {
        // Exact equality is intended: 0.1 + 0.2 must come back as 0.30000000000000004, not as 0.3.
        EXPECT_EQ(std::strtod(float_text(v).c_str(), nullptr), v);
        // The largest and smallest doubles are where an exponent would be most tempting.
        EXPECT_EQ(float_text(v).find('e'), std::string::npos);
    }
}

}  // namespace
}  // namespace kelstats::db
