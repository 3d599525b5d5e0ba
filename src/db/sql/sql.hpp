// The values that cross the engine's boundary: bound parameters, statements with their
// parameters, and fetched rows as text (pages of rows are RowChunks).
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

}  // namespace kelstats::db
