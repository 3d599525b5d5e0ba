/*
 * Builds INSERT texts by joining column names and placeholders in the same order, so values must
 * be bound in column order. Table and column names go in unquoted, exactly as given.
 */
#include "db/sql/insert_sql.hpp"
#include "db/backend.hpp"

#include <fmt/format.h>

namespace kelstats::db {

std::string placeholder(core::DbKind kind, int n) {
    return backend_for(kind).placeholder(n);
}

std::string insert_sql(std::string_view table, std::span<const std::string_view> columns,
                       core::DbKind kind) {
    std::string names;
    std::string placeholders;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        names += i == 0 ? "" : ", ";
        names += columns[i];
        placeholders += i == 0 ? "" : ", ";
        placeholders += placeholder(kind, static_cast<int>(i) + 1);
    }
    return fmt::format("INSERT INTO {} ({}) VALUES ({})", table, names, placeholders);
}

std::string multi_row_insert_sql(std::string_view table, std::span<const std::string_view> columns,
                                 std::size_t rows) {
    std::string names;
    std::string group = "(";
    for (std::size_t i = 0; i < columns.size(); ++i) {
        names += i == 0 ? "" : ", ";
        names += columns[i];
        group += i == 0 ? "?" : ", ?";
    }
    // With two columns the group is now "(?, ?)"; three rows repeat it three times and take six
    // values, bound row after row.
    group += ')';
    std::string sql = fmt::format("INSERT INTO {} ({}) VALUES ", table, names);
    // The 2 is the ", " between groups, so the appends below never have to reallocate.
    sql.reserve(sql.size() + rows * (group.size() + 2));
    for (std::size_t i = 0; i < rows; ++i) {
        if (i > 0) {
            sql += ", ";
        }
        sql += group;
    }
    return sql;
}

}  // namespace kelstats::db
