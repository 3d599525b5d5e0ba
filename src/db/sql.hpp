// The values that cross the engine's boundary: bound parameters, statements with their
// parameters, and fetched rows as text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kelstats::db {

// One bound parameter. A Null is declared as a 64-bit integer to the servers that want a
// type for it.
struct SqlParam {
    struct Null {
        bool operator==(const Null&) const = default;
    };
    using Value = std::variant<std::int64_t, double, std::string, Null>;

    static SqlParam Int(std::int64_t v) { return SqlParam{v}; }
    static SqlParam Float(double v) { return SqlParam{v}; }
    static SqlParam Text(std::string v) { return SqlParam{std::move(v)}; }
    static SqlParam Nothing() { return SqlParam{Null{}}; }

    Value value;

    bool operator==(const SqlParam&) const = default;
};

struct ParamStatement {
    std::string sql;
    std::vector<SqlParam> params;
};

// One fetched row: (column name, value text) pairs in result-column order. NULL and values
// of types without a text reading read as "NULL".
using TextRow = std::vector<std::pair<std::string, std::string>>;

// A run of fetched rows, read the same way as TextRow values but with the column names once
// and the values row after row, so that reading a large table does not allocate per value.
// A back end that reads numbers as numbers may keep them so; their text is then written
// only when asked for, and a reader that wants the number takes it without a detour
// through text.
class RowChunk {
  public:
    std::vector<std::string> columns;
    std::size_t rows = 0;

    struct Number {
        enum class Kind : std::uint8_t { None, Integer, Real } kind = Kind::None;
        std::int64_t integer = 0;
        double real = 0;
    };

    std::string_view at(std::size_t row, std::size_t column) const;
    // The value as the back end gave it when that was a number.
    const Number& number(std::size_t row, std::size_t column) const {
        return numbers_[index(row, column)];
    }

    // For the back ends: room for `rows` rows of the columns; then the text slot of a value
    // (reusing its storage), or its number.
    void reserve(std::size_t rows);
    std::string& text_slot(std::size_t row, std::size_t column);
    void set_integer(std::size_t row, std::size_t column, std::int64_t value);
    void set_real(std::size_t row, std::size_t column, double value);

  private:
    std::size_t index(std::size_t row, std::size_t column) const {
        return row * columns.size() + column;
    }
    std::size_t grow(std::size_t row, std::size_t column);

    mutable std::vector<std::string> cells_;  // numbers' texts are written on first use
    std::vector<Number> numbers_;
    mutable std::vector<char> text_ready_;
};

}  // namespace kelstats::db
