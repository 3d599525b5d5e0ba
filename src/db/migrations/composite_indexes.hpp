// The composite indexes that every run makes sure of, built without keeping the service's
// writers of the table waiting: an empty table is indexed at once; on a table in service
// PostgreSQL builds the index CONCURRENTLY (outside any transaction, so the writers go on
// meanwhile), MySQL and MariaDB build it online, and SQLite, which cannot, builds it in one
// transaction. Where an index cannot be made, the run warns and goes on.
#pragma once

#include <tl/expected.hpp>

#include "core/error.hpp"
#include "db/engine/engine.hpp"
#include "db/migrations/catalogue.hpp"
#include "db/sharing/table_change.hpp"

namespace kelstats::db::migrations {

using core::Error;

// Adds the composite indexes that are missing; one that cannot be created is only warned
// about. A PostgreSQL index that an interrupted concurrent build left invalid counts as
// missing: it is dropped and built again.
[[nodiscard]] tl::expected<void, Error> ensure_composite_indexes(
    Engine& engine, const TableLockPatience& patience = {});

// Whether every composite index is there, and on PostgreSQL valid: what ensure_composite_indexes
// would find with nothing to do. Reads only.
[[nodiscard]] tl::expected<bool, Error> composite_indexes_complete(Engine& engine);

// One composite index as ensure_composite_indexes finds it: missing, there, or left invalid
// by an interrupted concurrent build. Reads only.
enum class IndexState { Absent, Valid, Invalid };
[[nodiscard]] tl::expected<IndexState, Error> composite_index_state(Engine& engine,
                                                                    const CompositeIndexDef& index);

}  // namespace kelstats::db::migrations
