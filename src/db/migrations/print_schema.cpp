/*
 * Prints the configured back end's schema under header lines written as SQL comments, then flushes
 * so that nothing stays buffered.
 */
#include "db/migrations/print_schema.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "db/migrations/catalogue.hpp"

namespace kelstats::db::migrations {

void print_schema(const core::Config& config) {
    fmt::print(stdout, "-- kel-stats database schema\n-- Target database type: {}\n\n{}\n",
               core::db_kind_name(config.db_type), schema_sql(config.db_type));
    std::fflush(stdout);
}

}  // namespace kelstats::db::migrations
