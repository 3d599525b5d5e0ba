// How fetched values read as text, the same for every back end.
#pragma once

#include <string>

namespace kelstats::db {

inline constexpr const char* NULL_TEXT = "NULL";

// The shortest plain decimal that reads back as the same number: never an exponent, no
// fraction for integral values, "NaN", "inf" and "-inf" for the special values.
std::string float_text(double value);

}  // namespace kelstats::db
