// The one question the tool asks the control panel: is the KEL feature available here?
#include <cstdio>
#include <cstdlib>

#include "core/text.hpp"
#include "plugins/panq/helper.hpp"

namespace kelstats::plugins::panq {

bool panel_feature_supported(std::string_view helper_path, std::chrono::seconds limit) {
    const std::string args[] = {"panel-feature", "KEL"};
    const auto answer = run_panel_helper(args, helper_path, limit);
    return answer && core::trim(*answer) == "true";
}

void check_panel_feature() {
    if (panel_feature_supported()) {
        return;
    }
    std::fputs(
        "Command is skipped as KEL feature is not supported in current environment\n"
        "Refer to the kel-create-db(8) manual page for more info\n",
        stdout);
    std::fflush(stdout);
    std::exit(0);
}

}  // namespace kelstats::plugins::panq
