#include "db/sql/value_text.hpp"

#include <charconv>
#include <cmath>

namespace kelstats::db {

std::string float_text(double value) {
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-inf" : "inf";
    }
    // Fixed notation of a double needs at most 309 integer digits and 767 fraction digits
    // for the shortest round trip of the smallest subnormals.
    char buffer[1100];
    const auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    return ec == std::errc{} ? std::string(buffer, end) : std::string("NaN");
}

}  // namespace kelstats::db
