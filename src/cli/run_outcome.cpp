/*
 * Builds the closing record of a run and hands it to the logger. The steps fill the db::RunRecord
 * lent to them, the lock wait and the final revision are stored in the object along the way, and
 * fields() joins these with the run's result when write() is called. Whatever belongs in the
 * record must be stored before write(), since fields() sends no statement of its own.
 */
#include "cli/run_outcome.hpp"

#include "cli/log_target.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/try.hpp"
#include "db/migrations/revisions.hpp"
#include "db/migrations/runner.hpp"

namespace kelstats::cli {

namespace {

namespace json = core::json;
namespace log = core::log;

double seconds(RunOutcome::Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Null stands both for a revision that was not read and for a read that found none.
std::string revision_json(bool read, const std::optional<std::string>& revision) {
    return read && revision ? json::string(*revision) : "null";
}

std::string options_json(const Cli& cli) {
    json::Array options;
    // Names come out in the order of this table, not of the command line. A plan shows in the mode
    // instead: cli.plan with cli.recreate gives mode "plan" and the option "--recreate".
    const std::pair<bool, std::string_view> flags[] = {
        {cli.recreate, "--recreate"},
        {cli.update_serverid_prompt, "--update-serverid-prompt"},
        {cli.update_serverid_auto, "--update-serverid-auto"},
        {cli.validate, "--validate"},
        {cli.create_missing_tables, "--create-missing-tables"},
    };
    for (const auto& [given, name] : flags) {
        if (given) {
            options.text(name);
        }
    }
    return options.str();
}

std::string steps_json(const db::RunRecord& record) {
    json::Array steps;
    for (const db::RunRecord::Step& step : record.steps()) {
        // The object is JSON already, so it goes in raw; as text it would become a quoted string.
        steps.raw(json::Object().text("action", step.action).text("object", step.object).str());
    }
    return steps.str();
}

// Null also covers a nonzero status that came without an error.
std::string error_json(const tl::expected<int, CliError>& result) {
    if (result) {
        return "null";
    }
    json::Array causes;
    for (const std::string& cause : result.error().causes()) {
        causes.text(cause);
    }
    return json::Object()
        .text("message", result.error().message())
        .raw("causes", causes.str())
        .str();
}

}  // namespace

// The first match wins, so the order of the tests decides the name when several options are given:
// validate together with recreate yields "validate".
std::string_view mode_name(const Cli& cli) {
    if (cli.plan) {
        return "plan";
    }
    if (cli.validate) {
        return "validate";
    }
    if (cli.recreate) {
        return "recreate";
    }
    if (cli.update_serverid_prompt) {
        return "update_serverid_prompt";
    }
    if (cli.update_serverid_auto) {
        return "update_serverid_auto";
    }
    return cli.create_missing_tables ? "create_missing_tables" : "default";
}

void RunOutcome::read_revision_after(db::Engine& engine) {
    if (log::format() != log::Format::Json) {
        return;
    }
    std::optional<std::string> read;
    // The flag follows the whole look, not just the read inside it, so a look that fails leaves
    // the revision null in the record even if a value had been fetched.
    auto looked = engine.look([&]() -> tl::expected<void, core::Error> {
        TRY_ASSIGN(read, db::migrations::read_current_revision(engine));
        return {};
    });
    revision_after_read_ = looked.has_value();
    revision_after_ = std::move(read);
}

bool RunOutcome::failed(const tl::expected<int, CliError>& result) const {
    // Every failure is an error; a status without one is an answer (a plan that found work
    // ends 3 and has done what it was asked).
    return !result;
}

std::vector<log::Field> RunOutcome::fields(const tl::expected<int, CliError>& result) const {
    const bool failed = this->failed(result);
    const bool changed = !record_.steps().empty();
    const std::optional<std::string>& before = record_.revision();
    // A database without a recorded revision counts as known; just a recorded one missing from the
    // known revisions gives false.
    const bool known = !before || db::migrations::revision_known(*before);
    // A plan that ends 3 with no steps gives "unchanged", exit status 3 and a null error. An error
    // gives "failed" and 1, even when steps were recorded before it.
    return {
        log::number("format_version", OUTCOME_FORMAT_VERSION),
        log::display("outcome", failed ? "failed" : (changed ? "changed" : "unchanged")),
        log::display("mode", mode_name(cli_)),
        log::raw_json("options", options_json(cli_)),
        log::raw_json("revision_before", revision_json(record_.revision_read(), before)),
        log::raw_json("revision_after", revision_json(revision_after_read_, revision_after_)),
        log::raw_json("revision_known", known ? "true" : "false"),
        log::display("head_revision", db::migrations::HEAD_REVISION),
        log::raw_json("steps", steps_json(record_)),
        log::number("rows_converted", record_.rows_converted()),
        log::number("rows_skipped", record_.rows_skipped()),
        log::decimal("schema_lock_wait_seconds", seconds(lock_wait_), 3),
        log::decimal("table_wait_seconds", seconds(record_.table_wait()), 3),
        log::decimal("duration_seconds", seconds(Clock::now() - started_), 3),
        log::number("exit_status", result ? static_cast<std::uint64_t>(*result) : 1),
        log::raw_json("error", error_json(result)),
    };
}

void RunOutcome::write(const tl::expected<int, CliError>& result) const {
    const bool failed = this->failed(result);
    log::write_result(failed ? log::Level::Error : log::Level::Info, LOG_TARGET, "Run outcome",
                      fields(result));
}

}  // namespace kelstats::cli
