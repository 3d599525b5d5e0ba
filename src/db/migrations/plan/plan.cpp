#include "db/migrations/plan/plan.hpp"

#include "core/try.hpp"
#include "db/lock/galera_lease.hpp"
#include "db/lock/lock_mechanism.hpp"
#include "db/migrations/pending_work.hpp"

namespace kelstats::db::migrations {

namespace {

// Whether another run holds the schema lock: asked of the run's own mechanism, which only
// reads (the server's lock lists, the lease row, the kernel's list of file locks).
tl::expected<void, core::Error> schema_lock(Engine& engine, const core::Config& config,
                                            Plan& plan) {
    TRY_ASSIGN(const std::unique_ptr<lock::LockMechanism> mechanism,
               engine.backend().schema_lock(engine, config, lock::LeaseTiming{}));
    plan.schema_lock = mechanism->describe();
    TRY_ASSIGN(plan.schema_lock_holder, mechanism->held_by_other());
    return {};
}

}  // namespace

tl::expected<Plan, core::Error> make_plan(Engine& engine, const core::Config& config,
                                          UpgradeConfig& upgrade_config, const PlanRequest& request,
                                          std::chrono::milliseconds file_check_budget) {
    Plan plan;
    plan.kind = engine.kind();
    // Whether there is work is the runner's own answer, the one a default run acts on.
    TRY_ASSIGN(plan.work, work_pending(engine, upgrade_config, request.create_missing_tables));
    plan.work = plan.work || request.recreate || request.server_id_change;
    TRY(engine.look([&]() -> tl::expected<void, core::Error> {
        plan.steps.clear();
        return find_steps(engine, upgrade_config, request, plan);
    }));
    calibrate_conversion(engine, plan);
    TRY(schema_lock(engine, config, plan));
    TRY_ASSIGN(plan.file_check, engine.backend().check_file(engine, file_check_budget));
    return plan;
}

}  // namespace kelstats::db::migrations
