// Finishing a governor history conversion that stopped after the old table was moved aside.
#pragma once

#include <string>

#include <tl/expected.hpp>

#include "db/engine.hpp"
#include "db/migrations/history_gov/uid_lookup.hpp"
#include "db/migrations/versions/versions.hpp"

namespace kelstats::db::migrations::versions::m_15fed017ca0b_add_uid_column {

// Every set-aside row is converted again; those whose key the new table lacks are added, in
// reading order (the first of several rows with one key wins, as it would have), and the rest
// are told apart by their values: already converted, or in conflict. The set-aside table goes
// only when no row is in conflict.
tl::expected<void, Error> finish_interrupted(Engine& engine, const UpgradeContext& context,
                                             const std::string& old_table, UserTable users);

}  // namespace kelstats::db::migrations::versions::m_15fed017ca0b_add_uid_column
