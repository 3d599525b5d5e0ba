// --print-sql: the schema of the configured back end, on standard output.
#pragma once

#include "core/config.hpp"

namespace kelstats::db::migrations {

// Writes the two header lines and the schema of the configured back end to standard output.
void print_schema(const core::Config& config);

}  // namespace kelstats::db::migrations
