// The origin under which the front end's log records are written.
#pragma once

#include <string_view>

namespace kelstats::cli {

inline constexpr std::string_view LOG_TARGET = "kel_create_db";

}  // namespace kelstats::cli
