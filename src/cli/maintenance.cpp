/*
 * Checks, drops and reports on the service's tables, taking the names for each task from the
 * migration catalogue by role. The two checks gather their findings inside one engine look and log
 * or return them only afterwards, because the look's body may run more than once. Dropping works
 * directly, one statement per table, and logs as it goes.
 */
#include "cli/maintenance.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <vector>

#include "cli/log_target.hpp"
#include "core/log.hpp"
#include "db/migrations/catalogue.hpp"
#include "db/migrations/introspection.hpp"
#include "db/migrations/runner.hpp"

namespace kelstats::cli {

namespace log = core::log;
using Role = db::migrations::TableRole;

// Fails on the first table that does not exist. A missing or unknown revision brings only a
// warning, and the validation still succeeds.
tl::expected<void, CliError> validate_database(db::Engine& engine, db::RunRecord* record) {
    // One look, so that what is reported is one state of the database, read where the writes
    // go; said once the look is done, as a look may be made again.
    std::vector<std::pair<std::string_view, bool>> found;
    std::optional<std::string> revision;
    // The look can pass back only a core::Error, so the message naming the failed step is kept
    // here, outside it.
    std::optional<CliError> failed;
    auto looked = engine.look([&]() -> tl::expected<void, core::Error> {
        // A repeated look starts from an empty list; otherwise tables from the abandoned attempt
        // would be reported twice.
        found.clear();
        for (const std::string_view table : db::migrations::table_names_with(Role::Validated)) {
            auto exists = db::migrations::table_exists(engine, table);
            if (!exists) {
                failed = CliError(fmt::format("Failed to check table '{}'", table), exists.error());
                return tl::unexpected(std::move(exists.error()));
            }
            found.emplace_back(table, *exists);
            // A missing table is a finding, not a failure of the look, so this returns success.
            // The table stays as the last entry of the list, marked false, and the revision is not
            // read.
            if (!*exists) {
                return {};
            }
        }
        auto recorded = db::migrations::read_current_revision(engine);
        if (!recorded) {
            failed = CliError("Failed to check alembic_version", recorded.error());
            return tl::unexpected(std::move(recorded.error()));
        }
        revision = std::move(*recorded);
        return {};
    });
    if (!looked) {
        // With no step recorded, the error came from the look itself and gets the general message.
        return tl::unexpected(failed ? std::move(*failed)
                                     : CliError("Failed to validate", looked.error()));
    }
    // Tables found before the missing one are still logged: with the first two present and the
    // third absent, two OK lines come before the error.
    for (const auto& [table, exists] : found) {
        if (!exists) {
            return tl::unexpected(CliError(fmt::format("Table '{}' does not exist", table)));
        }
        log::info(LOG_TARGET, fmt::format("  OK: {}", table));
    }
    // Reached only when all the validated tables exist. The record is optional, and it is also
    // told when no revision was found.
    if (record != nullptr) {
        record->revision_found(revision);
    }
    if (revision) {
        log::info(LOG_TARGET, fmt::format("  Alembic version: {}", *revision));
        if (!db::migrations::revision_known(*revision)) {
            db::migrations::warn_unknown_revision(*revision);
        }
    } else {
        log::warn(LOG_TARGET, "  No alembic_version found");
    }
    return {};
}

// Stops at the first failure and leaves the remaining tables untried. Because of IF EXISTS a
// repeated run passes over tables already gone, though it logs and notes them as dropped too.
tl::expected<void, CliError> drop_all_tables(db::Engine& engine, db::RunRecord* record) {
    for (const std::string_view table : db::migrations::table_names_with(Role::Dropped)) {
        if (auto r = engine.execute(fmt::format("DROP TABLE IF EXISTS {}", table)); !r) {
            return tl::unexpected(
                CliError(fmt::format("Failed to drop table '{}'", table), r.error()));
        }
        log::info(LOG_TARGET, fmt::format("  Dropped: {}", table));
        db::note_step(record, "drop_table", table);
    }
    return {};
}

// Missing tables are only warned about, so the caller gets an error just when the look fails.
tl::expected<void, CliError> warn_about_missing_tables(db::Engine& engine) {
    // One look for them all: on a server behind a balancer each look is a transaction.
    std::vector<std::string_view> missing;
    std::string_view failed_table;
    auto looked = engine.look([&]() -> tl::expected<void, core::Error> {
        // Without this, a repeated look would list the same table twice and warn about it twice.
        missing.clear();
        for (const std::string_view table :
             db::migrations::table_names_with(Role::CreatedWhenMissing)) {
            auto exists = db::migrations::table_exists(engine, table);
            if (!exists) {
                failed_table = table;
                return tl::unexpected(std::move(exists.error()));
            }
            if (!*exists) {
                missing.push_back(table);
            }
        }
        return {};
    });
    if (!looked) {
        return tl::unexpected(
            CliError(fmt::format("Failed to check table '{}'", failed_table), looked.error()));
    }
    for (const std::string_view table : missing) {
        log::warn(LOG_TARGET,
                  fmt::format("Table '{}' is missing: run kel-create-db "
                              "--create-missing-tables to create it",
                              table),
                  {log::display("table", table)});
    }
    return {};
}

}  // namespace kelstats::cli
