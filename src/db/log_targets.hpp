// The origins of the database layer's log records, which operators name in KELSTATS_LOG; the
// revisions log under their own origins below MIGRATIONS_LOG_TARGET (migrations/revisions.hpp).
#pragma once

#include <string_view>

namespace kelstats::db {

inline constexpr std::string_view ENGINE_LOG_TARGET = "kelstats_db::engine";
inline constexpr std::string_view MIGRATIONS_LOG_TARGET = "kelstats_db::migrations";

}  // namespace kelstats::db
