// Brings a database in any earlier state to the current schema: a new database is built from
// the catalogue and recorded at the newest revision; an older one walks the chain of revisions
// from the one it records, each recorded as soon as it is applied.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "core/config.hpp"
#include "db/engine.hpp"

namespace kelstats::db::migrations {

struct Revision {
    std::string_view id;
    std::optional<std::string_view> down_revision;  // the revision it upgrades from
};

inline constexpr std::array<Revision, 3> REVISION_CHAIN = {{
    {"48efb1674139", std::nullopt},
    {"15fed017ca0b", "48efb1674139"},
    {"54d3ae3043dd", "15fed017ca0b"},
}};

// Rows read per page when the governor history is copied.
inline constexpr std::size_t HISTORY_GOV_BATCH_SIZE = 100000;

// The existing-database path reads the server identifier from the configuration at
// `config_path`.
tl::expected<void, Error> run_migrations(
    Engine& engine,
    const std::filesystem::path& config_path = std::filesystem::path(core::CONFIG_PATH),
    std::size_t page_size = HISTORY_GOV_BATCH_SIZE);

// The recorded revision, or nothing when alembic_version is absent or empty.
tl::expected<std::optional<std::string>, Error> read_current_revision(Engine& engine);

tl::expected<void, Error> ensure_alembic_version_table(Engine& engine);

// Records `revision` as the only row of alembic_version.
tl::expected<void, Error> stamp_revision(Engine& engine, std::string_view revision);

tl::expected<void, Error> apply_revision(Engine& engine, std::string_view revision,
                                         std::string_view server_id,
                                         std::size_t page_size = HISTORY_GOV_BATCH_SIZE);

// Adds the composite indexes that are missing; one that cannot be created is only warned
// about.
tl::expected<void, Error> ensure_composite_indexes(Engine& engine);

}  // namespace kelstats::db::migrations
