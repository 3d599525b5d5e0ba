/*
 * Builds parameterised INSERT texts in which table and column names stand exactly as given,
 * unquoted, and values appear only as placeholders.
 */
#include <fmt/format.h>

#include "db/backend.hpp"

namespace kelstats::db {

std::string insert_sql(std::string_view table, std::span<const std::string_view> columns,
                       bool numbered_placeholders) {
    std::string names;
    std::string placeholders;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        names += i == 0 ? "" : ", ";
        names += columns[i];
        placeholders += i == 0 ? "" : ", ";
        placeholders += numbered_placeholders ? fmt::format("${}", i + 1) : std::string("?");
    }
    return fmt::format("INSERT INTO {} ({}) VALUES ({})", table, names, placeholders);
}

std::string multi_row_insert_sql(std::string_view table, std::span<const std::string_view> columns,
                                 std::size_t rows) {
    // Plain "?" marks let the group repeat unchanged; numbered ones would name $1 again in every
    // row.
    const std::string single = insert_sql(table, columns, false);
    // " VALUES " has 8 characters, so this is the index of the group's "(", as in "(?, ?)" for two
    // columns.
    const std::size_t values_at = single.rfind(" VALUES ") + 8;
    const std::string_view group = std::string_view(single).substr(values_at);
    std::string sql = single.substr(0, values_at);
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
