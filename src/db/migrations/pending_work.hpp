// What a writing run would change, found by looking only: a run that finds nothing to do takes
// no schema lock, so that a fleet's runs on a current database neither queue for the lock nor
// hold anything of the server's while they look.
#pragma once

#include <tl/expected.hpp>

#include "core/error.hpp"
#include "db/engine/engine.hpp"
#include "db/migrations/upgrade_config.hpp"
#include "db/run_record.hpp"

namespace kelstats::db::migrations {

// Whether the runner would change anything: a new database to build, a revision to apply, a
// table or composite index every run ensures. With `create_missing`, also a table that
// --create-missing-tables would create. On an existing database it reads `config` as the
// upgrade would (and fails as it would); it never writes.
// `record`, when given, is told the revision the look found recorded.
[[nodiscard]] tl::expected<bool, core::Error> work_pending(Engine& engine, UpgradeConfig& config,
                                                           bool create_missing,
                                                           RunRecord* record = nullptr);

}  // namespace kelstats::db::migrations
