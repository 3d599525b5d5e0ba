// A value of a fetched chunk read as a number: the number the back end gave when it gave one,
// else its text parsed, as a back end that reads numbers as text gives them.
#pragma once

#include <concepts>
#include <cstddef>
#include <optional>

#include "core/text.hpp"
#include "db/sql/row_chunk.hpp"

namespace kelstats::db {

// A whole number: an integer the back end gave, else the value's text as a decimal of `T`
// (core::parse_integer).
template <std::integral T>
std::optional<T> integer_at(const RowChunk& chunk, std::size_t row, std::size_t column) {
    const RowChunk::Number n = chunk.number(row, column);
    if (n.kind == RowChunk::Number::Kind::Integer) {
        return static_cast<T>(n.integer);
    }
    return core::parse_integer<T>(chunk.at(row, column));
}

// A floating-point number: a real the back end gave, else the value's text in decimal
// notation with an optional sign and exponent, or the words for infinity and not-a-number.
std::optional<double> real_at(const RowChunk& chunk, std::size_t row, std::size_t column);

}  // namespace kelstats::db
