// The whole run of the tool: start-up checks in their fixed order, then one line of work.
#pragma once

#include <tl/expected.hpp>

#include "cli/cli_error.hpp"

namespace kelstats::cli {

// Runs the tool. Yields the exit status of a run that ended without an error report (0, or
// the status of a usage error or a refused privilege check), or the error to report.
[[nodiscard]] tl::expected<int, CliError> run_cli(int argc, const char* const* argv);

// The exit status for what a run yielded; an error is reported on standard error first.
int exit_status(const tl::expected<int, CliError>& result);

}  // namespace kelstats::cli
