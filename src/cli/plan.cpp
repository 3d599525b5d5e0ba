/*
 * Runs the plan mode: opens the database for reading, has make_plan work out the changes, then
 * prints them and turns the outcome into an exit status. The text form is put together by
 * plan_text from small helpers that each return finished lines or a value for one; the JSON form
 * goes out as a single log record instead. Both forms are made from the same Plan, and the helpers
 * only format it, without asking the database anything.
 */
#include "cli/plan.hpp"

#include <fmt/format.h>

#include "cli/log_target.hpp"
#include "cli/output.hpp"
#include "cli/plan_json.hpp"
#include "cli/server_id.hpp"
#include "db/migrations/revisions.hpp"

namespace kelstats::cli {

namespace {

using db::migrations::Plan;
using db::migrations::PlanStep;
using db::migrations::Standing;

constexpr std::string_view kHead = db::migrations::HEAD_REVISION;

// "Label        value": the values of the sections in one column.
std::string section(std::string_view label, std::string_view value) {
    // The longest label, "Schema drift", has 12 characters, so a width of 14 leaves at least two
    // spaces before the value. A longer label would not be cut but would push its value out of the
    // column.
    return fmt::format("{:<14}{}\n", label, value);
}

// One indented line beneath a step: seven spaces and a ten-wide label, so values start after 17
// characters.
std::string detail(std::string_view label, std::string_view value) {
    return fmt::format("{:7}{:<10}{}\n", "", label, value);
}

// A missing revision reads as empty text here. The new-database case prints "none" for it, and the
// unrecorded case words it without the value.
std::string revision_text(const Plan& plan) {
    const std::string recorded = plan.recorded.value_or("");
    switch (plan.standing) {
        case Standing::NewDatabase:
            return fmt::format("{}: the database is built new and recorded at {}",
                               plan.recorded ? recorded : std::string("none"), kHead);
        case Standing::AtHead:
            return fmt::format("{}, this version's head", recorded);
        case Standing::Behind:
            return fmt::format("{}, behind this version's head {}", recorded, kHead);
        case Standing::Unknown:
            return fmt::format(
                "{}, unknown to this version (head {}): a newer version may have upgraded the "
                "database; no revision is applied",
                recorded, kHead);
        case Standing::Unrecorded:
            return fmt::format("none recorded: every revision up to {} is applied", kHead);
    }
    // Reached only by a standing that matches none of the cases above.
    return recorded;
}

// Seconds below two minutes, whole minutes from there on: 90500 ms gives "about 90.5 s", 120000 ms
// gives "about 2 min".
std::string duration_text(std::chrono::milliseconds duration) {
    const double seconds = static_cast<double>(duration.count()) / 1000.0;
    if (seconds < 120) {
        return fmt::format("about {:.1f} s (estimate)", seconds);
    }
    return fmt::format("about {:.0f} min (estimate)", seconds / 60);
}

// What the conversion's estimate was scaled from.
std::string sample_text(const PlanStep& step) {
    // The sample's time is divided by 1000 to print milliseconds, so a count of 2500 reads "2.5
    // ms".
    if (step.sample) {
        return fmt::format("a timed read of {} rows, {:.1f} ms", step.sample->rows,
                           static_cast<double>(step.sample->took.count()) / 1000.0);
    }
    // An empty no_sample means there is no reason to report, so the fixed rate is named alone.
    if (step.no_sample.empty()) {
        return "this back end's fixed rate";
    }
    return fmt::format("this back end's fixed rate (no sample read: {})", step.no_sample);
}

// Table and lock are printed for every step; rows, duration and holders only when the plan has
// them, so a missing line means not known rather than zero.
std::string step_text(std::size_t number, const PlanStep& step) {
    std::string text =
        fmt::format("{:>4}. {}{}\n", number,
                    step.revision.empty() ? "" : fmt::format("[{}] ", step.revision), step.action);
    text += detail("table", step.table);
    if (step.rows) {
        text += detail(
            "rows",
            fmt::format("{}{}", step.rows->rows,
                        step.rows->estimated ? " (estimate, from the server's statistics)" : ""));
    }
    // The basis of the estimate is told only beside an estimate.
    if (step.duration) {
        text += detail("duration", duration_text(*step.duration));
        text += detail("from", sample_text(step));
    }
    text += detail("lock", step.lock);
    // Three states: no value leaves the line out, an empty text prints "nobody now", and other
    // text names the holders.
    if (step.holders) {
        text += detail("held by",
                       step.holders->empty() ? std::string_view("nobody now") : *step.holders);
    }
    return text;
}

// Findings decide first, even when the check was cut short: two of them then read "FAILED, 2
// findings before it was cut short". Each finding follows on its own line, indented by 14 to stand
// in the value column. There is no closing line feed, because section() adds it.
std::string file_check_text(const db::FileCheck& check) {
    if (!check.problems.empty()) {
        std::string text = fmt::format("FAILED, {} finding{}{}", check.problems.size(),
                                       check.problems.size() == 1 ? "" : "s",
                                       check.cut_short ? " before it was cut short" : "");
        for (const std::string& problem : check.problems) {
            text += fmt::format("\n{:14}{}", "", problem);
        }
        return text;
    }
    return check.cut_short ? "no finding so far; cut short at its time limit on a large file"
                           : "passed (PRAGMA quick_check)";
}

}  // namespace

// Steps and drift say "none" when empty, while the file check's section is left out altogether
// when the plan holds no check.
std::string plan_text(const Plan& plan) {
    std::string text = section("Database", core::db_kind_name(plan.kind));
    text += section("Revision", revision_text(plan));
    text += section("Schema lock", plan.schema_lock_holder
                                       ? fmt::format("held by another run: {} ({})",
                                                     *plan.schema_lock_holder, plan.schema_lock)
                                       : fmt::format("free ({})", plan.schema_lock));
    if (plan.steps.empty()) {
        text += section("Steps", "none");
    } else {
        text += section(
            "Steps", fmt::format("{}, in the order a default run takes them:", plan.steps.size()));
        for (std::size_t i = 0; i < plan.steps.size(); ++i) {
            text += step_text(i + 1, plan.steps[i]);
        }
    }
    if (plan.drift.empty()) {
        text += section("Schema drift", "none");
    } else {
        text += section("Schema drift", "what no default run changes:");
        for (const db::migrations::SchemaDrift& drift : plan.drift) {
            text += fmt::format("{:6}{}: {}\n", "", drift.table, drift.difference);
        }
    }
    if (plan.file_check) {
        text += section("File check", file_check_text(*plan.file_check));
    }
    // Taken from plan.work, not from the list of steps, so that this line agrees with the exit
    // status plan_mode returns.
    text += section("Result", plan.work ? "a default run would change the database"
                                        : "a default run would change nothing");
    return text;
}

tl::expected<int, CliError> plan_mode(const Cli& cli, const core::Config& config) {
    auto engine = db::backend_for(config.db_type).open_to_read(config);
    if (!engine) {
        return tl::unexpected(CliError("Failed to connect to database", engine.error()));
    }
    db::migrations::UpgradeConfig upgrade_config;
    // The last member says whether the server ID would be written. The prompt always counts; the
    // automatic update counts only while the configuration still holds the placeholder, so with a
    // real ID it adds no work. lock_for_work in run.cpp uses the same condition, and the two must
    // stay alike for the plan to match the run.
    const db::migrations::PlanRequest request{
        cli.recreate, cli.create_missing_tables,
        cli.update_serverid_prompt ||
            (cli.update_serverid_auto && config.server_id == PLACEHOLDER_SERVER_ID)};
    auto plan = db::migrations::make_plan(**engine, config, upgrade_config, request);
    if (!plan) {
        return tl::unexpected(CliError("Failed to plan the run", plan.error()));
    }
    // Read by a tool, the plan is one record among the run's others on standard output.
    if (core::log::format() == core::log::Format::Json) {
        core::log::info(LOG_TARGET, "Plan", plan_fields(*plan));
    } else {
        write_text(stdout, plan_text(*plan));
        std::fflush(stdout);
    }
    // Comes after the printing, so the operator has the whole plan with all findings; the error
    // repeats just the first. It also outranks the work status: a plan with work and a failed
    // check ends as an error, not with 3. A check cut short without findings does not fail.
    if (plan->file_check && !plan->file_check->problems.empty()) {
        return tl::unexpected(CliError(fmt::format("The database file failed its check: {}",
                                                   plan->file_check->problems.front())));
    }
    return plan->work ? PLAN_HAS_WORK : 0;
}

}  // namespace kelstats::cli
