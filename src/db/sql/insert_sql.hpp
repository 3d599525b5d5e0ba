// The INSERT statements the engine writes itself, for rows of fixed column names.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "core/config.hpp"

namespace kelstats::db {

// The placeholder for the n-th parameter (from 1) of a statement on `kind`: "?" or "$n".
std::string placeholder(core::DbKind kind, int n);

// The single-row INSERT of `columns` into `table`, with the placeholders of `kind`.
std::string insert_sql(std::string_view table, std::span<const std::string_view> columns,
                       core::DbKind kind);

// The INSERT of `rows` rows at once, "?" placeholders: one statement carries many rows.
std::string multi_row_insert_sql(std::string_view table, std::span<const std::string_view> columns,
                                 std::size_t rows);

}  // namespace kelstats::db
