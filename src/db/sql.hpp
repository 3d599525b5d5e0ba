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
struct RowChunk {
    std::vector<std::string> columns;
    std::vector<std::string> cells;  // rows * columns.size() values; may hold spare ones
    std::size_t rows = 0;

    std::string_view at(std::size_t row, std::size_t column) const {
        return cells[row * columns.size() + column];
    }
    // The slot for the next value of the row being filled; reuses its storage.
    std::string& slot(std::size_t row, std::size_t column) {
        const std::size_t i = row * columns.size() + column;
        if (i >= cells.size()) {
            cells.resize(i + 1);
        }
        return cells[i];
    }
};

}  // namespace kelstats::db
