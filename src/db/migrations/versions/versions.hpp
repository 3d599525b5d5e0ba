// The revisions of the schema, one module each, and the table that dispatches to them.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include <tl/expected.hpp>

#include "db/engine.hpp"

namespace kelstats::db::migrations::versions {

// What a revision's upgrade may need beyond the engine.
struct UpgradeContext {
    std::string_view server_id;  // the configured server identifier
    std::size_t page_size;       // rows read per page when a revision copies a table
};

using Upgrade = tl::expected<void, Error> (*)(Engine& engine, const UpgradeContext& context);

struct RevisionModule {
    std::string_view id;
    Upgrade upgrade;
};

// Every revision that can be applied, by id.
extern const std::array<RevisionModule, 3> REVISION_MODULES;

namespace m_48efb1674139_init {
// Creates the per-minute history table when an older database lacks it.
tl::expected<void, Error> upgrade(Engine& engine);
}  // namespace m_48efb1674139_init

namespace m_15fed017ca0b_add_uid_column {
inline constexpr std::string_view LOG_TARGET =
    "kelstats_db::migrations::versions::m_15fed017ca0b_add_uid_column";
inline constexpr std::string_view OLD_TABLE_SUFFIX = "_48efb1674139";
// Moves the governor history from user names to uids, copying it page by page.
tl::expected<void, Error> upgrade(Engine& engine, std::string_view server_id,
                                  std::size_t page_size);
}  // namespace m_15fed017ca0b_add_uid_column

namespace m_54d3ae3043dd_snapshot_changes {
inline constexpr std::string_view LOG_TARGET =
    "kelstats_db::migrations::versions::m_54d3ae3043dd_snapshot_changes";
// Brings the incident table to its current shape and drops the old snapshot table.
tl::expected<void, Error> upgrade(Engine& engine);
}  // namespace m_54d3ae3043dd_snapshot_changes

}  // namespace kelstats::db::migrations::versions
