// The first attempt's copy of the governor history, done by the server where it can be done
// exactly as the tool would do it.
#pragma once

#include <string>

#include <tl/expected.hpp>

#include "db/engine.hpp"
#include "db/migrations/versions/history_gov_rows.hpp"
#include "db/migrations/versions/versions.hpp"

namespace kelstats::db::migrations::versions::m_15fed017ca0b_add_uid_column {

// Whether the server can copy this old table, which now stands aside, exactly as the tool
// would: its columns' types allow it, and no row lacks what places it in reading order.
tl::expected<bool, Error> server_can_copy(Engine& engine, const std::string& old_table);

// Copies the old table into the new one a range of time stamps (at least a page) at a time,
// one INSERT ... SELECT and one transaction each. The uids are looked up before, in the order
// the rows meet them (on SQLite, by the inserts themselves as they meet each pair); each WARN is
// written when its range is done, in that order. When a range fails (a key
// met twice, a value only the tool converts), the rows back to the last page boundary are
// taken back and the tool copies the rest page by page, so that it ends as a copy done wholly
// by the tool would have: the same rows in place, the same error.
tl::expected<void, Error> copy_on_server(Engine& engine, const UpgradeContext& context,
                                         const std::string& old_table, Copier& copier);

}  // namespace kelstats::db::migrations::versions::m_15fed017ca0b_add_uid_column
