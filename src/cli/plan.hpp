// --plan: what a default run would change, printed for the operator, found without changing or
// locking anything. Exit status 0 when a run would do nothing, 3 when it has work, 1 when the
// plan cannot be made or the database file fails its check.
#pragma once

#include <string>

#include <tl/expected.hpp>

#include "cli/cli_error.hpp"
#include "cli/options.hpp"
#include "core/config.hpp"
#include "db/migrations/plan/plan.hpp"

namespace kelstats::cli {

// The status of a plan that found work: 2 is the usage errors'.
inline constexpr int PLAN_HAS_WORK = 3;

// The plan as aligned text, one section a line, the steps numbered in the run's order.
std::string plan_text(const db::migrations::Plan& plan);

// Opens the database to read, makes the plan for the options given beside --plan, prints it.
[[nodiscard]] tl::expected<int, CliError> plan_mode(const Cli& cli, const core::Config& config);

}  // namespace kelstats::cli
