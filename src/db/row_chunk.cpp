/*
 * Keeps a chunk's cells in three parallel arrays: text, number, and whether the text is current.
 * Numbers are stored as they come and become text only when at() first asks for them, after which
 * the text is reused. Although const, at() writes that cache, so threads sharing a chunk must not
 * read it unguarded.
 */
#include <charconv>

#include "db/sql.hpp"
#include "db/value_text.hpp"

namespace kelstats::db {

void RowChunk::reserve(std::size_t rows) {
    // The columns must be set before this, since their count sizes the arrays; a smaller request
    // never shrinks them.
    const std::size_t cells = rows * columns.size();
    if (cells > cells_.size()) {
        cells_.resize(cells);
        numbers_.resize(cells);
        text_ready_.resize(cells);
    }
}

std::size_t RowChunk::grow(std::size_t row, std::size_t column) {
    const std::size_t i = index(row, column);
    if (i >= cells_.size()) {
        cells_.resize(i + 1);
        numbers_.resize(i + 1);
        text_ready_.resize(i + 1);
    }
    return i;
}

// The slot may still hold the cell's earlier text, so the caller has to replace it, and do so
// before another write grows the arrays.
std::string& RowChunk::text_slot(std::size_t row, std::size_t column) {
    const std::size_t i = grow(row, column);
    numbers_[i].kind = Number::Kind::None;
    text_ready_[i] = true;
    return cells_[i];
}

void RowChunk::set_integer(std::size_t row, std::size_t column, std::int64_t value) {
    const std::size_t i = grow(row, column);
    numbers_[i] = {Number::Kind::Integer, value, 0};
    // Marks any earlier text as stale, so that at() writes it anew.
    text_ready_[i] = false;
}

void RowChunk::set_real(std::size_t row, std::size_t column, double value) {
    const std::size_t i = grow(row, column);
    numbers_[i] = {Number::Kind::Real, 0, value};
    text_ready_[i] = false;
}

std::string_view RowChunk::at(std::size_t row, std::size_t column) const {
    const std::size_t i = index(row, column);
    if (!text_ready_[i]) {
        const Number& n = numbers_[i];
        if (n.kind == Number::Kind::Integer) {
            // The longest value, -9223372036854775808, takes 20 characters, so the conversion
            // cannot run out of room.
            char digits[24];
            const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n.integer);
            cells_[i].assign(digits, end);
        } else {
            cells_[i] = float_text(n.real);
        }
        text_ready_[i] = true;
    }
    return cells_[i];
}

}  // namespace kelstats::db
