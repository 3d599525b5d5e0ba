/*
 * Walks the table catalogue in three passes, each selecting its tables by role and working through
 * the caller's engine. A database error ends any pass at once. A missing table is an error only in
 * validate_database; warn_about_missing_tables logs it and goes on, and drop_all_tables accepts
 * it.
 */
#include "cli/maintenance.hpp"

#include <fmt/format.h>

#include "cli/log_target.hpp"
#include "core/log.hpp"
#include "db/migrations/catalogue.hpp"
#include "db/migrations/introspection.hpp"
#include "db/migrations/runner.hpp"

namespace kelstats::cli {

namespace log = core::log;
using Role = db::migrations::TableRole;

tl::expected<void, CliError> validate_database(db::Engine& engine) {
    for (const std::string_view table : db::migrations::table_names_with(Role::Validated)) {
        auto exists = db::migrations::table_exists(engine, table);
        // The outer result tells whether the query worked and the inner bool whether the table is
        // there, so a failed query is not reported as a missing table.
        if (!exists) {
            return tl::unexpected(
                CliError(fmt::format("Failed to check table '{}'", table), exists.error()));
        }
        if (!*exists) {
            return tl::unexpected(CliError(fmt::format("Table '{}' does not exist", table)));
        }
        log::info(LOG_TARGET, fmt::format("  OK: {}", table));
    }
    auto revision = db::migrations::read_current_revision(engine);
    if (!revision) {
        return tl::unexpected(CliError("Failed to check alembic_version", revision.error()));
    }
    // A database without a recorded revision still passes validation, with a warning; only a
    // failed read is an error.
    if (*revision) {
        log::info(LOG_TARGET, fmt::format("  Alembic version: {}", **revision));
    } else {
        log::warn(LOG_TARGET, "  No alembic_version found");
    }
    return {};
}

tl::expected<void, CliError> drop_all_tables(db::Engine& engine) {
    for (const std::string_view table : db::migrations::table_names_with(Role::Dropped)) {
        // IF EXISTS lets the pass be repeated after a failure part-way, when some tables are
        // already gone.
        if (auto r = engine.execute(fmt::format("DROP TABLE IF EXISTS {}", table)); !r) {
            return tl::unexpected(
                CliError(fmt::format("Failed to drop table '{}'", table), r.error()));
        }
        log::info(LOG_TARGET, fmt::format("  Dropped: {}", table));
    }
    return {};
}

tl::expected<void, CliError> warn_about_missing_tables(db::Engine& engine) {
    for (const std::string_view table :
         db::migrations::table_names_with(Role::CreatedWhenMissing)) {
        auto exists = db::migrations::table_exists(engine, table);
        if (!exists) {
            return tl::unexpected(
                CliError(fmt::format("Failed to check table '{}'", table), exists.error()));
        }
        // Missing tables do not change the result: the function succeeds even when it has warned
        // about every table.
        if (!*exists) {
            log::warn(LOG_TARGET,
                      fmt::format("Table '{}' is missing: run kel-create-db "
                                  "--create-missing-tables to create it",
                                  table),
                      {log::display("table", table)});
        }
    }
    return {};
}

}  // namespace kelstats::cli
