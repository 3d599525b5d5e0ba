/*
 * Turns a Plan into the log fields of one JSON record. The helpers build the nested values as
 * finished JSON text, which is then inserted raw, since adding it as text would quote it a second
 * time. Facts the plan lacks become null instead of being dropped, so a reader finds the same keys
 * in every record and every step.
 */
#include "cli/plan_json.hpp"

#include <optional>
#include <string>

#include "core/json.hpp"
#include "db/migrations/revisions.hpp"

namespace kelstats::cli {

namespace {

namespace json = core::json;
namespace log = core::log;
using db::migrations::Plan;
using db::migrations::PlanStep;

// Only an absent value becomes null; an empty text stays a string. For holders that difference
// matters: empty means nobody holds the lock now, null that the plan does not say.
std::string optional_text(const std::optional<std::string>& text) {
    return text ? json::string(*text) : std::string("null");
}

std::string step_json(const PlanStep& step) {
    json::Object object;
    object.text("action", step.action).text("table", step.table);
    if (step.revision.empty()) {
        object.null("revision");
    } else {
        object.text("revision", step.revision);
    }
    object.text("lock", step.lock).raw("held_by", optional_text(step.holders));
    if (step.rows) {
        // A negative count is raised to 0 before the cast, because -1 would otherwise wrap to
        // 18446744073709551615.
        object
            .number("rows", static_cast<std::uint64_t>(std::max<std::int64_t>(step.rows->rows, 0)))
            .boolean("rows_estimated", step.rows->estimated);
    } else {
        object.null("rows").null("rows_estimated");
    }
    if (step.duration) {
        // Milliseconds become fractional seconds, so 1500 gives 1.5, without the rounding or the
        // switch to minutes of the text form.
        object.number("estimated_seconds", static_cast<double>(step.duration->count()) / 1000.0);
    } else {
        object.null("estimated_seconds");
    }
    return object.str();
}

std::string steps_json(const Plan& plan) {
    json::Array steps;
    for (const PlanStep& step : plan.steps) {
        steps.raw(step_json(step));
    }
    return steps.str();
}

std::string drift_json(const Plan& plan) {
    json::Array drift;
    for (const auto& difference : plan.drift) {
        drift.raw(json::Object()
                      .text("table", difference.table)
                      .text("difference", difference.difference)
                      .str());
    }
    return drift.str();
}

// "passed" says only that no problem was found. A check that hit its time limit can be both passed
// and cut_short, so a reader needs the two together.
std::string file_check_json(const Plan& plan) {
    if (!plan.file_check) {
        return "null";
    }
    json::Array problems;
    for (const std::string& problem : plan.file_check->problems) {
        problems.text(problem);
    }
    return json::Object()
        .boolean("passed", plan.file_check->problems.empty())
        .boolean("cut_short", plan.file_check->cut_short)
        .raw("problems", problems.str())
        .str();
}

}  // namespace

// These names are what reading tools match on, so changing one breaks them. The views point at
// string literals and stay valid for the whole run.
std::string_view standing_name(db::migrations::Standing standing) {
    using db::migrations::Standing;
    switch (standing) {
        case Standing::NewDatabase:
            return "new_database";
        case Standing::AtHead:
            return "at_head";
        case Standing::Behind:
            return "behind";
        case Standing::Unknown:
            return "unknown";
        case Standing::Unrecorded:
            return "unrecorded";
    }
    // A value outside the cases above shares the name of Standing::Unknown.
    return "unknown";
}

// The work flag goes in as raw JSON to come out as a boolean, not as the string "true".
std::vector<log::Field> plan_fields(const Plan& plan) {
    return {
        log::display("database", core::db_kind_name(plan.kind)),
        log::raw_json("revision_recorded", optional_text(plan.recorded)),
        log::display("head_revision", db::migrations::HEAD_REVISION),
        log::display("standing", standing_name(plan.standing)),
        log::raw_json("work", plan.work ? "true" : "false"),
        log::raw_json("steps", steps_json(plan)),
        log::value("schema_lock", plan.schema_lock),
        log::raw_json("schema_lock_held_by", optional_text(plan.schema_lock_holder)),
        log::raw_json("drift", drift_json(plan)),
        log::raw_json("file_check", file_check_json(plan)),
    };
}

}  // namespace kelstats::cli
