// The one question the tool asks the control panel: is the KEL feature available here?
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "plugins/panq/helper.hpp"

namespace kelstats::plugins::panq {

// All the tool prints where the feature is missing; the run then ends with status 0.
inline constexpr std::string_view FEATURE_MISSING_NOTICE =
    "Command is skipped as KEL feature is not supported in current environment\n"
    "Refer to the kel-create-db(8) manual page for more info\n";

// True only when the helper answers "true" (surrounding white space aside); a helper that
// fails in any way means no. The error is a fatal failure of the tool itself, whose text must
// end the run.
[[nodiscard]] tl::expected<bool, std::string> panel_feature_supported(
    std::string_view helper_path = PANEL_HELPER_PATH,
    std::chrono::seconds limit = HELPER_TIME_LIMIT);

}  // namespace kelstats::plugins::panq
