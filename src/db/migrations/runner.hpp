// Brings a database in any earlier state to the current schema: a new database is built from
// the catalogue and recorded at the head revision; an older one walks the revision table from
// the revision it records, each recorded as soon as it is applied.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "core/config.hpp"
#include "db/engine/engine.hpp"
#include "db/migrations/composite_indexes.hpp"
#include "db/migrations/revisions.hpp"
#include "db/migrations/upgrade_config.hpp"

namespace kelstats::db::migrations {

// The existing-database path reads the server identifier from the configuration at
// `config_path`. Changes of tables in service wait for their locks as `lock_waits` says.
[[nodiscard]] tl::expected<void, Error> run_migrations(
    Engine& engine,
    const std::filesystem::path& config_path = std::filesystem::path(core::CONFIG_PATH),
    std::size_t page_size = HISTORY_GOV_BATCH_SIZE, const TableLockPatience& lock_waits = {});
// The same with the configuration that the run's look before the lock may have read already.
// `record`, when given, is told the revision found and each change made.
[[nodiscard]] tl::expected<void, Error> run_migrations(
    Engine& engine, UpgradeConfig& config, std::size_t page_size = HISTORY_GOV_BATCH_SIZE,
    const TableLockPatience& lock_waits = {}, RunRecord* record = nullptr);

// Whether any of the tables that mark an existing database is there; a database holding only
// the others (the bursting events, the bookkeeping table) is built like a new one.
[[nodiscard]] tl::expected<bool, Error> any_statistics_table(Engine& engine);

// Whether a revision of the chain follows the one recorded (none when nothing is recorded).
bool revision_pending(const std::optional<std::string>& recorded);

// Whether `revision` is one of the chain's; one that is not was recorded by a newer version.
bool revision_known(std::string_view revision);

// The one warning of a run that finds the database at a revision outside the chain: no
// revision follows it, so the run applies none and leaves the recorded one as it is.
void warn_unknown_revision(std::string_view revision);

// The recorded revision, or nothing when alembic_version is absent or empty.
[[nodiscard]] tl::expected<std::optional<std::string>, Error> read_current_revision(Engine& engine);

[[nodiscard]] tl::expected<void, Error> ensure_alembic_version_table(Engine& engine);

// Records `revision` as the only row of alembic_version.
[[nodiscard]] tl::expected<void, Error> stamp_revision(Engine& engine, std::string_view revision);

[[nodiscard]] tl::expected<void, Error> apply_revision(
    Engine& engine, std::string_view revision, std::string_view server_id,
    std::size_t page_size = HISTORY_GOV_BATCH_SIZE);

}  // namespace kelstats::db::migrations
