// The revisions of the schema, one file each, and the one table that chains them: the
// runner's walk, the head revision and the catalogue's recorded revision all come from it.
//
// A new database is not built by replaying this chain: it is built from the catalogue, which
// always describes the head's shape, and recorded at the head. The chain only brings older
// databases forward, so each revision must leave a database in the shape the catalogue
// describes for the tables it touches.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include <tl/expected.hpp>

#include "core/error.hpp"
#include "db/sharing/patience.hpp"

namespace kelstats::db {
class Engine;
}

namespace kelstats::db::migrations {

// Rows read per page when a revision copies a table.
inline constexpr std::size_t HISTORY_GOV_BATCH_SIZE = 100000;

}  // namespace kelstats::db::migrations

namespace kelstats::db::migrations::versions {

// What a revision's upgrade may need beyond the engine.
struct UpgradeContext {
    std::string_view server_id;  // the configured server identifier
    std::size_t page_size = HISTORY_GOV_BATCH_SIZE;
    // Off, the governor history goes through the tool row by row even where the server could
    // convert it: the reference the server's copy is compared with.
    bool copy_on_server = true;
    // How the revision's changes of tables in service wait for their locks.
    TableLockPatience lock_waits{};
    // The run's account, told the rows a conversion copied and skipped.
    RunRecord* record = nullptr;
};

using Upgrade = tl::expected<void, core::Error> (*)(Engine& engine, const UpgradeContext& context);

struct Revision {
    std::string_view id;
    std::optional<std::string_view> down_revision;  // the revision it upgrades from
    Upgrade upgrade;
};

namespace m_48efb1674139_init {
// Creates the per-minute history table when an older database lacks it.
[[nodiscard]] tl::expected<void, core::Error> upgrade(Engine& engine,
                                                      const UpgradeContext& context);
}  // namespace m_48efb1674139_init

namespace m_15fed017ca0b_add_uid_column {
inline constexpr std::string_view LOG_TARGET =
    "kelstats_db::migrations::versions::m_15fed017ca0b_add_uid_column";
inline constexpr std::string_view OLD_TABLE_SUFFIX = "_48efb1674139";
// Moves the governor history from user names to uids, copying it page by page.
[[nodiscard]] tl::expected<void, core::Error> upgrade(Engine& engine,
                                                      const UpgradeContext& context);
}  // namespace m_15fed017ca0b_add_uid_column

namespace m_54d3ae3043dd_snapshot_changes {
inline constexpr std::string_view LOG_TARGET =
    "kelstats_db::migrations::versions::m_54d3ae3043dd_snapshot_changes";
// Brings the incident table to its current shape and drops the old snapshot table.
[[nodiscard]] tl::expected<void, core::Error> upgrade(Engine& engine,
                                                      const UpgradeContext& context);
}  // namespace m_54d3ae3043dd_snapshot_changes

// Oldest first; each revision upgrades from the one before it.
inline constexpr std::array<Revision, 3> REVISIONS = {{
    {"48efb1674139", std::nullopt, &m_48efb1674139_init::upgrade},
    {"15fed017ca0b", "48efb1674139", &m_15fed017ca0b_add_uid_column::upgrade},
    {"54d3ae3043dd", "15fed017ca0b", &m_54d3ae3043dd_snapshot_changes::upgrade},
}};

consteval bool chain_is_linked() {
    for (std::size_t i = 0; i < REVISIONS.size(); ++i) {
        const auto& down = REVISIONS[i].down_revision;
        if (i == 0 ? down.has_value() : (!down || *down != REVISIONS[i - 1].id)) {
            return false;
        }
    }
    return true;
}
static_assert(chain_is_linked(), "each revision must upgrade from the one listed before it");

}  // namespace kelstats::db::migrations::versions

namespace kelstats::db::migrations {

// The revision a database in the catalogue's shape is at.
inline constexpr std::string_view HEAD_REVISION = versions::REVISIONS.back().id;

}  // namespace kelstats::db::migrations
