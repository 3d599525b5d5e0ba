// What a default run would do to the configured database, found by reading only: the recorded
// revision against the head, each step in the run's order with the lock it needs and who holds
// its table now, whether another run holds the schema lock, how the live schema differs from
// the catalogue, and on SQLite whether the file passes its check. Nothing is locked or written,
// so that an operator may ask on a database in service, on a standby or through a pooler.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "core/config.hpp"
#include "core/error.hpp"
#include "db/backend.hpp"
#include "db/engine/engine.hpp"
#include "db/migrations/upgrade_config.hpp"

namespace kelstats::db::migrations {

// Where the recorded revision stands against this tool's chain.
enum class Standing {
    NewDatabase,  // no statistics table: built from the catalogue and recorded at the head
    AtHead,
    Behind,      // a revision of the chain follows it
    Unknown,     // outside the chain: recorded by another (perhaps newer) version
    Unrecorded,  // statistics tables but no revision: the whole chain runs
};

// The timed read of the old governor history that the conversion's estimate is scaled from.
struct SampleRead {
    std::int64_t rows = 0;
    std::chrono::microseconds took{0};
};

struct PlanStep {
    std::string action;    // what the step does, for the operator
    std::string table;     // the table it works on
    std::string revision;  // the revision it belongs to, if any
    std::string lock;      // the lock it takes on the table
    // Who holds the table now; none for a table that does not exist yet.
    std::optional<std::string> holders;
    std::optional<RowCount> rows;
    std::optional<std::chrono::milliseconds> duration;  // an estimate
    // What the conversion's estimate was scaled from; none at the back end's fixed rate, and
    // then why (empty when the table holds no rows to sample).
    std::optional<SampleRead> sample = std::nullopt;
    std::string no_sample = {};
};

struct SchemaDrift {
    std::string table;
    std::string difference;
};

struct Plan {
    core::DbKind kind = core::DbKind::Sqlite;
    std::optional<std::string> recorded;
    Standing standing = Standing::NewDatabase;
    std::vector<PlanStep> steps;
    std::string schema_lock;                        // what the lock is
    std::optional<std::string> schema_lock_holder;  // another run holding it now
    std::vector<SchemaDrift> drift;
    std::optional<FileCheck> file_check;  // SQLite's
    bool work = false;                    // a default run would change the database
};

// What the run asked for besides the default steps.
struct PlanRequest {
    bool recreate = false;
    bool create_missing_tables = false;
    // A server identifier flow that writes (the prompt, or the automatic one on a placeholder).
    bool server_id_change = false;
};

// How long the file check may take on a large SQLite file.
inline constexpr std::chrono::milliseconds FILE_CHECK_BUDGET{800};

// The plan of a run on the database `engine` reads (opened to read), with the configuration
// of the run: the steps are found in one look, then the locks and the file are asked about.
[[nodiscard]] tl::expected<Plan, core::Error> make_plan(
    Engine& engine, const core::Config& config, UpgradeConfig& upgrade_config,
    const PlanRequest& request, std::chrono::milliseconds file_check_budget = FILE_CHECK_BUDGET);

// The steps alone, in the run's order, and the drift of the tables no step reshapes; reads
// only. For make_plan, inside its look.
[[nodiscard]] tl::expected<void, core::Error> find_steps(Engine& engine,
                                                         UpgradeConfig& upgrade_config,
                                                         const PlanRequest& request, Plan& plan);
[[nodiscard]] tl::expected<std::vector<SchemaDrift>, core::Error> find_drift(
    Engine& engine, const std::vector<PlanStep>& steps);

// The conversion's duration for `rows` at the back end's fixed rate.
std::chrono::milliseconds conversion_estimate(const Backend& backend, std::int64_t rows);

// How long the sample read of the conversion's estimate may take.
inline constexpr std::chrono::milliseconds SAMPLE_BUDGET{250};

// Scales the estimate of each conversion step of `plan` from a timed read of the first rows of
// its table in the conversion's reading order, in a look of its own, sized to take at most
// about `budget`; a step whose sample cannot be read keeps the fixed rate's estimate.
void calibrate_conversion(Engine& engine, Plan& plan,
                          std::chrono::milliseconds budget = SAMPLE_BUDGET);

}  // namespace kelstats::db::migrations
