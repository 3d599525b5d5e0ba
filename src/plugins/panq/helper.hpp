// The bridge to the hosting control panel's helper script: run it as a child process with a
// hard time limit and hand back its answer.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace kelstats::plugins::panq {

inline constexpr std::string_view PANEL_HELPER_PATH =
    "/usr/share/kel-stats3/scripts/kelstats-panq-helper";
inline constexpr std::chrono::seconds HELPER_TIME_LIMIT{30};
inline constexpr std::size_t FAILURE_TEXT_LIMIT = 500;

// Why there is no answer, in one line. A fatal failure is the tool's own (it could not start
// a thread to read the helper) rather than the helper's, and must end the run.
struct HelperFailure {
    std::string text;
    bool fatal = false;
};

// Runs the helper with `args` and returns its standard output, or the failure (spawn
// failure, time limit, non-zero exit with an excerpt of its error output, output that is not
// UTF-8). Blocks for at most about `limit`.
[[nodiscard]] tl::expected<std::string, HelperFailure> run_panel_helper(
    std::span<const std::string> args, std::string_view helper_path = PANEL_HELPER_PATH,
    std::chrono::seconds limit = HELPER_TIME_LIMIT);

// The quoted part of a failing helper's error output: decoded leniently, trimmed, and cut to
// at most FAILURE_TEXT_LIMIT bytes without splitting a character.
std::string failure_excerpt(std::string_view error_output);

}  // namespace kelstats::plugins::panq
