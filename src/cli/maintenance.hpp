// The front end's own small modes: checking that a database has its tables (--validate) and
// dropping every table so that it can be built anew (the first half of --recreate).
#pragma once

#include <tl/expected.hpp>

#include "cli/cli_error.hpp"
#include "db/engine/engine.hpp"
#include "db/run_record.hpp"

namespace kelstats::cli {

// Checks that the tables the catalogue marks validated exist and reports the recorded
// revision. Reads only.
// Warns of a revision this version does not know. `record`, when given, is told the revision.
[[nodiscard]] tl::expected<void, CliError> validate_database(db::Engine& engine,
                                                             db::RunRecord* record = nullptr);

// Drops the tables the catalogue marks dropped, one statement each, in catalogue order and
// alembic_version last; stops at the first failure.
// `record`, when given, is told each table dropped.
[[nodiscard]] tl::expected<void, CliError> drop_all_tables(db::Engine& engine,
                                                           db::RunRecord* record = nullptr);

// One WARN per table that --create-missing-tables would create and the database lacks: an
// upgrade creates no missing table by design, and a first build that stopped part-way leaves
// some out.
[[nodiscard]] tl::expected<void, CliError> warn_about_missing_tables(db::Engine& engine);

}  // namespace kelstats::cli
