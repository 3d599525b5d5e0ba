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

}  // namespace kelstats::db
