/*
 * Reads a fetched cell as a double, taking a stored real directly and parsing the text of any
 * other cell, integers included.
 */
#include "db/sql/cell_number.hpp"

#include <charconv>

#include <string_view>

namespace kelstats::db {

namespace {

std::optional<double> parse_real(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        // std::from_chars accepts a minus but no plus; with the plus dropped, "+-5" would pass as
        // -5.
        if (!text.empty() && text.front() == '-') {
            return std::nullopt;
        }
    }
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be consumed: "1.5x" gives no value, nor does "1e999", which overflows.
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::optional<double> real_at(const RowChunk& chunk, std::size_t row, std::size_t column) {
    const RowChunk::Number n = chunk.number(row, column);
    if (n.kind == RowChunk::Number::Kind::Real) {
        return n.real;
    }
    return parse_real(chunk.at(row, column));
}

}  // namespace kelstats::db
