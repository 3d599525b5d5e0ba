// A page of fetched rows in one buffer: how the engine's chunked reads hand over a large
// table a few bytes per value.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace kelstats::db {

// A run of fetched rows, read the same way as TextRow values but with the column names once
// and the values row after row in one buffer, so that a page of a large table costs a few
// bytes per value and no allocation per value. A back end that reads numbers as numbers may
// keep them so; their text is then written only when asked for, and a reader that wants the
// number takes it without a detour through text.
class RowChunk {
  public:
    std::vector<std::string> columns;
    std::size_t rows = 0;

    struct Number {
        enum class Kind : std::uint8_t { None, Integer, Real } kind = Kind::None;
        std::int64_t integer = 0;
        double real = 0;
    };

    // The value's text; it stays valid until the chunk is filled anew, whatever is asked
    // meanwhile.
    std::string_view at(std::size_t row, std::size_t column) const;
    // The value as the back end gave it when that was a number (kind None otherwise).
    Number number(std::size_t row, std::size_t column) const;

    // For the back ends: start filling anew, room for `rows` rows, then each value of each
    // row in turn, as text or as a number.
    void clear(std::size_t rows);
    void set_text(std::size_t row, std::size_t column, std::string_view text);
    void set_integer(std::size_t row, std::size_t column, std::int64_t value);
    void set_real(std::size_t row, std::size_t column, double value);

  private:
    enum class State : std::uint8_t { Text, Integer, Real };
    struct Cell {
        std::uint32_t offset = 0;  // of its text in text_, or a number's in written_
        std::uint32_t length = 0;
    };
    std::size_t index(std::size_t row, std::size_t column) const {
        return row * columns.size() + column;
    }
    std::size_t slot(std::size_t row, std::size_t column);

    std::string text_;                         // the texts set
    mutable std::deque<std::string> written_;  // numbers' texts, written when asked for
    mutable std::vector<Cell> cells_;
    mutable std::vector<State> states_;
    std::vector<std::uint64_t> numbers_;  // the bits of an integer or a double
};

}  // namespace kelstats::db
