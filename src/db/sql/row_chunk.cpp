/*
 * Stores a page of values in three parallel vectors, one entry per cell, with the cells of a row
 * side by side. The state of a cell decides what the other two hold: a slice of the shared text
 * buffer, or the 64 bits of a number whose text at() writes on demand. The position of a cell
 * depends on the number of columns, so `columns` must be set before clear() and stay unchanged
 * while the page is in use.
 */
#include "db/sql/row_chunk.hpp"

#include <bit>
#include <charconv>

#include "db/sql/value_text.hpp"

namespace kelstats::db {

namespace {

// The length of a number's text that has not been written yet.
constexpr std::uint32_t kNotWritten = UINT32_MAX;

}  // namespace

// The cell vectors grow but never shrink, so a smaller page after a larger one allocates nothing
// here. Old states and offsets stay in them, which is why each cell must be set again before it is
// read.
void RowChunk::clear(std::size_t rows_wanted) {
    rows = 0;
    text_.clear();
    written_.clear();
    const std::size_t cells = rows_wanted * columns.size();
    if (cells > cells_.size()) {
        cells_.resize(cells);
        states_.resize(cells);
        numbers_.resize(cells);
    }
}

std::size_t RowChunk::slot(std::size_t row, std::size_t column) {
    const std::size_t i = index(row, column);
    if (i >= cells_.size()) {
        cells_.resize(i + 1);
        states_.resize(i + 1);
        numbers_.resize(i + 1);
    }
    return i;
}

void RowChunk::set_text(std::size_t row, std::size_t column, std::string_view text) {
    const std::size_t i = slot(row, column);
    // The offset has to be taken before the append: with "ab" already stored, "cde" becomes offset
    // 2, length 3.
    cells_[i] = {static_cast<std::uint32_t>(text_.size()), static_cast<std::uint32_t>(text.size())};
    text_.append(text);
    states_[i] = State::Text;
}

void RowChunk::set_integer(std::size_t row, std::size_t column, std::int64_t value) {
    const std::size_t i = slot(row, column);
    numbers_[i] = static_cast<std::uint64_t>(value);
    states_[i] = State::Integer;
    // Without this mark at() could take an offset left from an earlier page as an index into
    // `written_`, which clear() has emptied.
    cells_[i].length = kNotWritten;
}

void RowChunk::set_real(std::size_t row, std::size_t column, double value) {
    const std::size_t i = slot(row, column);
    numbers_[i] = std::bit_cast<std::uint64_t>(value);
    states_[i] = State::Real;
    cells_[i].length = kNotWritten;
}

RowChunk::Number RowChunk::number(std::size_t row, std::size_t column) const {
    const std::size_t i = index(row, column);
    switch (states_[i]) {
        case State::Integer:
            return {Number::Kind::Integer, static_cast<std::int64_t>(numbers_[i]), 0};
        case State::Real:
            return {Number::Kind::Real, 0, std::bit_cast<double>(numbers_[i])};
        default:
            return {};
    }
}

std::string_view RowChunk::at(std::size_t row, std::size_t column) const {
    const std::size_t i = index(row, column);
    if (states_[i] == State::Text) {
        const Cell& c = cells_[i];
        return std::string_view(text_).substr(c.offset, c.length);
    }
    if (cells_[i].length == kNotWritten) {
        // A number's text is written once, when first asked for, where it moves no text
        // handed out before.
        std::string text;
        if (states_[i] == State::Integer) {
            // The longest 64-bit integer, -9223372036854775808, takes 20 characters, so the
            // conversion fits.
            char digits[24];
            const auto [end, ec] = std::to_chars(digits, digits + sizeof digits,
                                                 static_cast<std::int64_t>(numbers_[i]));
            text.assign(digits, end);
        } else {
            text = float_text(std::bit_cast<double>(numbers_[i]));
        }
        // For a number, `offset` is an index into `written_` and not a byte position, so the size
        // is read before the push. A deque keeps its elements in place when one is added at the
        // end, and earlier views stay valid.
        cells_[i] = {static_cast<std::uint32_t>(written_.size()),
                     static_cast<std::uint32_t>(text.size())};
        written_.push_back(std::move(text));
    }
    return written_[cells_[i].offset];
}

}  // namespace kelstats::db
