// PostgreSQL COPY's text format, in which the engine sends rows for COPY ... FROM STDIN: tab
// between fields, line feed after each row. Pure functions, so that the escaping can be
// checked on its own.
#pragma once

#include <string>
#include <string_view>

#include "db/sql/sql.hpp"

namespace kelstats::db {

// Appends `text` as one field: a backslash, tab, line feed or carriage return, which would
// end the field or the row or start an escape, becomes its backslash escape; every other
// byte stands as it is.
void append_copy_text(std::string& out, std::string_view text);

// Appends one value as a field: numbers as decimals, NULL as \N, text as above.
void append_copy_field(std::string& out, const SqlParam& value);

}  // namespace kelstats::db
