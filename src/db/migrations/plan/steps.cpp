// The steps a default run would take, found as the runner and the revisions find them: each
// question is the one the step itself asks before it acts, so that the plan and the run agree.
#include <fmt/format.h>

#include <map>
#include <string>

#include "core/try.hpp"
#include "db/migrations/catalogue.hpp"
#include "db/migrations/composite_indexes.hpp"
#include "db/migrations/introspection.hpp"
#include "db/migrations/plan/plan.hpp"
#include "db/migrations/revisions.hpp"
#include "db/migrations/runner.hpp"

namespace kelstats::db::migrations {

namespace {

using Result = tl::expected<void, core::Error>;

constexpr std::string_view kGov = "kel_stats2_history_gov";
constexpr std::string_view kIncident = "kel_stats2_incident";
constexpr std::string_view kSnapshot = "kel_stats2_snapshot";

// Adds steps to the plan, asking the server what each needs.
class Steps {
  public:
    // The maps of answers live as long as this object. Each call of find_steps makes its own, so a
    // look that is run again asks the server afresh instead of reusing answers from the earlier
    // one.
    Steps(Engine& engine, Plan& plan) : engine_(engine), plan_(plan) {}

    // A step on an existing table: who holds it now, and with `count`, its rows.
    Result on_table(std::string action, std::string_view table, TableWork work, bool count,
                    std::string_view revision = {}) {
        PlanStep step = make(std::move(action), table, work, revision);
        // Several steps work on one table (the governor history is moved, dropped and indexed):
        // asked once each in the plan's look, whose answers do not change within it.
        const std::string name(table);
        // The map is keyed by table name, and the entry is made even when nobody holds the table,
        // so a free table is not asked about a second time either.
        if (!holders_.contains(name)) {
            TRY_ASSIGN(const std::vector<std::string> holders,
                       engine_.backend().holders_now(engine_, table));
            holders_.emplace(name, join(holders));
        }
        // An empty text here means that the server was asked and named no holder. The field stays
        // unset only for steps that new_table or a direct push adds without asking.
        step.holders = holders_.at(name);
        if (count) {
            if (!rows_.contains(name)) {
                TRY_ASSIGN(const RowCount rows, engine_.backend().row_count(engine_, table));
                rows_.emplace(name, rows);
            }
            step.rows = rows_.at(name);
        }
        plan_.steps.push_back(std::move(step));
        return {};
    }

    // Plans a table that is not there yet, so holders, rows and duration stay unset and the server
    // is asked nothing. The index count comes from the catalogue: two indexes give "create table
    // with 2 indexes", one gives "create table with 1 index", and a table without any, or one the
    // catalogue does not list, gives plain "create table".
    void new_table(std::string_view table, std::string_view revision = {}) {
        const TableDef* def = nullptr;
        for (const TableDef& t : TABLE_CATALOGUE) {
            def = t.name == table ? &t : def;
        }
        const std::size_t indexes = def == nullptr ? 0 : def->indexes.size();
        std::string action = indexes == 0 ? std::string("create table")
                                          : fmt::format("create table with {} index{}", indexes,
                                                        indexes == 1 ? "" : "es");
        plan_.steps.push_back(make(std::move(action), table, TableWork::Create, revision));
    }

    Engine& engine() { return engine_; }
    Plan& plan() { return plan_; }

  private:
    PlanStep make(std::string action, std::string_view table, TableWork work,
                  std::string_view revision) const {
        PlanStep step;
        step.action = std::move(action);
        step.table = std::string(table);
        step.revision = std::string(revision);
        step.lock = std::string(engine_.backend().table_lock(work));
        return step;
    }

    // Joins the holders with "; " between them, so that two holders "a" and "b" become "a; b" and
    // no holders give an empty text.
    static std::string join(const std::vector<std::string>& holders) {
        std::string text;
        for (const std::string& holder : holders) {
            text += text.empty() ? "" : "; ";
            text += holder;
        }
        return text;
    }

    Engine& engine_;
    Plan& plan_;
    // Holders by table name, already joined into one text; kept apart from the row counts because
    // a step may ask for the first without the second.
    std::map<std::string, std::string> holders_;
    std::map<std::string, RowCount> rows_;
};

Result tables_missing(Steps& steps, TableRole role) {
    for (const std::string_view table : table_names_with(role)) {
        TRY_ASSIGN(const bool exists, table_exists(steps.engine(), table));
        // alembic_version gets no step here, because existing() plans its creation itself, ahead
        // of the revisions that are recorded in it.
        if (!exists && table != "alembic_version") {
            steps.new_table(table);
        }
    }
    return {};
}

// Plans the move to uids from what the database holds. A set-aside table means that a conversion
// began and did not finish; otherwise a missing table is only created, one without a username
// column needs nothing, and one with it is copied and the old rows dropped.
Result governor_history(Steps& steps, std::string_view revision) {
    Engine& engine = steps.engine();
    // With the suffix this is kel_stats2_history_gov_48efb1674139. The string must outlive
    // `source`, which becomes a view of it in the interrupted case.
    const std::string set_aside =
        std::string(kGov) + std::string(versions::m_15fed017ca0b_add_uid_column::OLD_TABLE_SUFFIX);
    TRY_ASSIGN(const bool interrupted, table_exists(engine, set_aside));
    TRY_ASSIGN(const bool exists, table_exists(engine, kGov));
    std::string_view source = kGov;
    if (interrupted) {
        if (!exists) {
            steps.new_table(kGov, revision);
        }
        TRY(steps.on_table("finish the interrupted conversion of the governor history", set_aside,
                           TableWork::CopyRows, true, revision));
        source = set_aside;
    } else if (!exists) {
        steps.new_table(kGov, revision);
        return {};
    } else {
        TRY_ASSIGN(const bool by_name, column_exists(engine, kGov, "username"));
        if (!by_name) {
            return {};
        }
        TRY(steps.on_table("convert the governor history from user names to uids", kGov,
                           TableWork::CopyRows, true, revision));
    }
    // In both branches that reach this line the copy is the last step added, after any table
    // creation, so back() is that step. The reference must not be used after the next on_table,
    // whose push_back may move the vector's elements.
    PlanStep& step = steps.plan().steps.back();
    // A first figure at the fixed rate; make_plan later calls calibrate_conversion, which may
    // replace it with one scaled from a timed read.
    step.duration = conversion_estimate(engine.backend(), step.rows ? step.rows->rows : 0);
    // `source` is the table the old rows are in at the time of the look, since that is the one
    // whose holders can be asked about.
    TRY(steps.on_table("drop the old governor history once copied", source, TableWork::Drop, false,
                       revision));
    return {};
}

// Each column is judged by itself: a table lacking both gets three steps (delete, add dump_time,
// add snapshot_count), and one lacking only snapshot_count gets one and keeps its rows.
Result incidents(Steps& steps, std::string_view revision) {
    Engine& engine = steps.engine();
    TRY_ASSIGN(const bool exists, table_exists(engine, kIncident));
    if (!exists) {
        steps.new_table(kIncident, revision);
    } else {
        TRY_ASSIGN(const bool dump_time, column_exists(engine, kIncident, "dump_time"));
        TRY_ASSIGN(const bool snapshot_count, column_exists(engine, kIncident, "snapshot_count"));
        if (!dump_time) {
            TRY(steps.on_table("delete the incidents recorded without a dump time", kIncident,
                               TableWork::DeleteRows, true, revision));
            TRY(steps.on_table("add column dump_time", kIncident, TableWork::ChangeDefinition,
                               false, revision));
        }
        if (!snapshot_count) {
            TRY(steps.on_table("add column snapshot_count", kIncident, TableWork::ChangeDefinition,
                               false, revision));
        }
    }
    // Asked whether or not the incident table exists, since the old snapshot table may be there in
    // either case.
    TRY_ASSIGN(const bool snapshot, table_exists(engine, kSnapshot));
    if (snapshot) {
        TRY(steps.on_table("drop the old snapshot table", kSnapshot, TableWork::Drop, true,
                           revision));
    }
    return {};
}

// The revisions after the recorded one, each as its upgrade would find the database.
Result revisions(Steps& steps, const std::optional<std::string>& recorded) {
    // Once set, `pending` stays set, so every later revision is planned too. With nothing recorded
    // all three are planned; with 48efb1674139 recorded the walk starts at 15fed017ca0b; at the
    // head, or at an id outside the chain, no revision matches and nothing is planned.
    bool pending = !recorded.has_value();
    for (const versions::Revision& revision : versions::REVISIONS) {
        if (!pending) {
            pending = revision.down_revision && recorded && *revision.down_revision == *recorded;
        }
        if (!pending) {
            continue;
        }
        if (revision.id == "48efb1674139") {
            TRY_ASSIGN(const bool x60, table_exists(steps.engine(), "kel_stats2_history_x60"));
            if (!x60) {
                steps.new_table("kel_stats2_history_x60", revision.id);
            }
        } else if (revision.id == "15fed017ca0b") {
            // The revision's id goes into each step, including those that create a table, so that
            // the plan can show which revision causes it.
            TRY(governor_history(steps, revision.id));
        } else {
            // This branch takes any id not named above, at present only 54d3ae3043dd. A revision
            // added to the chain needs a branch of its own, or the incident steps would be planned
            // for it.
            TRY(incidents(steps, revision.id));
        }
        // Recording replaces the row by a DELETE and an INSERT, hence the kind of work named here.
        // It follows the revision's own steps, as the runner records a revision only after its
        // upgrade has succeeded.
        TRY(steps.on_table(fmt::format("record revision {}", revision.id), "alembic_version",
                           TableWork::DeleteRows, false, revision.id));
    }
    return {};
}

// Plans a step for each composite index that is not valid: an invalid one is rebuilt, one in any
// other state is built.
Result composite_indexes(Steps& steps) {
    for (const CompositeIndexDef& index : COMPOSITE_INDEXES) {
        TRY_ASSIGN(const IndexState state, composite_index_state(steps.engine(), index));
        if (state == IndexState::Valid) {
            continue;
        }
        TRY_ASSIGN(const bool exists, table_exists(steps.engine(), index.table));
        const std::string action =
            fmt::format("{} index {}", state == IndexState::Invalid ? "rebuild invalid" : "build",
                        index.name());
        if (exists) {
            // The row count may come from an earlier step on the same table, so an index on a
            // governor history still to be converted shows the count of the old rows.
            TRY(steps.on_table(action, index.table, TableWork::BuildIndex, true));
        } else {
            // On a table a step above creates: empty, built at once.
            steps.plan().steps.push_back(
                PlanStep{action, std::string(index.table), "",
                         std::string(steps.engine().backend().table_lock(TableWork::Create)),
                         std::nullopt, RowCount{0, false}, std::nullopt});
        }
    }
    return {};
}

// Plans the drops before the creations, and drops only for tables that exist, while the creations
// do not depend on what is there now.
Result recreate(Steps& steps) {
    for (const std::string_view table : table_names_with(TableRole::Dropped)) {
        TRY_ASSIGN(const bool exists, table_exists(steps.engine(), table));
        if (exists) {
            TRY(steps.on_table("drop table (--recreate)", table, TableWork::Drop, true));
        }
    }
    for (const TableDef* table : tables_with(TableRole::CreatedWhenMissing)) {
        steps.new_table(table->name);
    }
    // Makes find_steps go on to add the index and head revision steps, as for a database that had
    // no tables.
    steps.plan().standing = Standing::NewDatabase;
    return {};
}

// Keeps the runner's order: bookkeeping table, revisions, tables ensured by every run, then
// composite indexes. Tables created only on request come last.
Result existing(Steps& steps, UpgradeConfig& upgrade_config, const PlanRequest& request) {
    Engine& engine = steps.engine();
    Plan& plan = steps.plan();
    // Only the outcome matters here: the runner reads the configuration before it upgrades an
    // existing database, so a configuration that cannot be read fails the plan as well.
    TRY(upgrade_config.get());
    TRY_ASSIGN(const bool bookkeeping, table_exists(engine, "alembic_version"));
    if (!bookkeeping) {
        steps.new_table("alembic_version");
    }
    TRY(revisions(steps, plan.recorded));
    TRY(tables_missing(steps, TableRole::EnsuredByEveryRun));
    TRY(composite_indexes(steps));
    if (request.create_missing_tables) {
        TRY(tables_missing(steps, TableRole::CreatedWhenMissing));
    }
    return {};
}

// The order of the tests matters. With nothing recorded revision_pending would be true and give
// Behind, and at the head it would be false and give Unknown, so both are settled first.
Standing standing_of(const std::optional<std::string>& recorded) {
    if (!recorded) {
        return Standing::Unrecorded;
    }
    if (*recorded == HEAD_REVISION) {
        return Standing::AtHead;
    }
    return revision_pending(recorded) ? Standing::Behind : Standing::Unknown;
}

}  // namespace

std::chrono::milliseconds conversion_estimate(const Backend& backend, std::int64_t rows) {
    const double seconds =
        static_cast<double>(rows) / 1e6 * backend.conversion_pace().seconds_per_million_rows;
    // The cast drops fractions of a millisecond. At a pace of 40 seconds per million, 2,500,000
    // rows give 100 seconds, so 100000 ms; zero rows give zero.
    return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000.0));
}

tl::expected<void, core::Error> find_steps(Engine& engine, UpgradeConfig& upgrade_config,
                                           const PlanRequest& request, Plan& plan) {
    Steps steps(engine, plan);
    TRY_ASSIGN(plan.recorded, read_current_revision(engine));
    TRY_ASSIGN(const bool statistics, any_statistics_table(engine));
    if (request.recreate) {
        TRY(recreate(steps));
    } else if (!statistics) {
        plan.standing = Standing::NewDatabase;
        for (const TableDef* table : tables_with(TableRole::CreatedWhenMissing)) {
            steps.new_table(table->name);
        }
    } else {
        plan.standing = standing_of(plan.recorded);
        TRY(existing(steps, upgrade_config, request));
    }
    // Reached by a database without statistics tables and by a recreation. The indexes are planned
    // under the lock of a creation and with zero rows, since their tables are new and empty.
    if (plan.standing == Standing::NewDatabase) {
        for (const CompositeIndexDef& index : COMPOSITE_INDEXES) {
            plan.steps.push_back(
                PlanStep{fmt::format("build index {}", index.name()), std::string(index.table), "",
                         std::string(engine.backend().table_lock(TableWork::Create)), std::nullopt,
                         RowCount{0, false}, std::nullopt});
        }
        // The head is recorded directly, with no step for the revisions before it, because the
        // catalogue already has the head's shape.
        plan.steps.push_back(PlanStep{fmt::format("record revision {}", HEAD_REVISION),
                                      "alembic_version", "",
                                      std::string(engine.backend().table_lock(TableWork::Create)),
                                      std::nullopt, std::nullopt, std::nullopt});
    }
    // Added directly and not through on_table, because the table field holds a phrase for the
    // operator and not a name the server could be asked about.
    if (request.server_id_change) {
        plan.steps.push_back(PlanStep{
            "move every statistics row to the new server identifier", "(every statistics table)",
            "", std::string(engine.backend().table_lock(TableWork::DeleteRows)), std::nullopt,
            std::nullopt, std::nullopt});
    }
    // Comes last because find_drift needs the finished list of steps to tell which tables are
    // going to be reshaped.
    TRY_ASSIGN(plan.drift, find_drift(engine, plan.steps));
    return {};
}

}  // namespace kelstats::db::migrations
