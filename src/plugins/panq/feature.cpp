/*
 * Reduces the helper's reply to yes, no or a fatal error.
 */
#include "plugins/panq/feature.hpp"

#include "core/text.hpp"

namespace kelstats::plugins::panq {

tl::expected<bool, std::string> panel_feature_supported(std::string_view helper_path,
                                                        std::chrono::seconds limit) {
    const std::string args[] = {"panel-feature", "KEL"};
    auto answer = run_panel_helper(args, helper_path, limit);
    if (!answer) {
        // Only a fatal failure keeps its text; for the others the caller sees a plain false.
        if (answer.error().fatal) {
            return tl::unexpected(std::move(answer.error().text));
        }
        return false;
    }
    // The comparison is exact after trimming: "true\n" counts as yes, "True" as no.
    return core::trim(*answer) == "true";
}

}  // namespace kelstats::plugins::panq
