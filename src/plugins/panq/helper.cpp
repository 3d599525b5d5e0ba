/*
 * Runs the helper through core::run_with_limit() and checks the outcome in stages: whether it ran
 * to its end, how it exited, and whether its output is valid UTF-8. Each stage turns a failure
 * into one text for the caller, and only the reader-thread failure is marked fatal.
 */
#include "plugins/panq/helper.hpp"

#include <sys/wait.h>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/subprocess.hpp"
#include "core/text.hpp"

namespace kelstats::plugins::panq {

std::string failure_excerpt(std::string_view error_output) {
    const std::string text = core::to_utf8_lossy(error_output);
    // Trimming comes before the cut, so leading white space uses up none of the 500 bytes.
    return std::string(core::utf8_prefix_bytes(core::trim(text), FAILURE_TEXT_LIMIT));
}

tl::expected<std::string, HelperFailure> run_panel_helper(std::span<const std::string> args,
                                                          std::string_view helper_path,
                                                          std::chrono::seconds limit) {
    using core::describe;
    using Kind = core::RunFailure::Kind;
    const std::string path(helper_path);
    auto run = core::run_with_limit(path, args, limit);
    if (!run) {
        const core::RunFailure& f = run.error();
        // Each case returns, because the code below reads `run`, which holds no value here.
        switch (f.kind) {
            case Kind::Spawn:
                return tl::unexpected(
                    HelperFailure{fmt::format("failed to spawn {}: {}", path, describe(f.cause))});
            case Kind::Wait:
                return tl::unexpected(
                    HelperFailure{fmt::format("failed to wait for helper: {}", describe(f.cause))});
            case Kind::TimedOut:
                return tl::unexpected(
                    HelperFailure{fmt::format("{} timed out after {}s", path, limit.count())});
            case Kind::ReaderThread:
                return tl::unexpected(HelperFailure{
                    fmt::format("kel-create-db: cannot start a reader thread: {}", f.thread_error),
                    true});
        }
    }
    const int status = run->status;
    // A child killed by a signal has no exit code, so WIFEXITED must be tested before WEXITSTATUS
    // is read.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return tl::unexpected(HelperFailure{fmt::format(
            "{} exited with {}: {}", path, core::status_text(status), failure_excerpt(run->err))});
    }
    // Bad bytes in the answer reject it whole, while failure_excerpt() decodes leniently because
    // its text only goes into a message.
    if (auto bad = core::utf8_error(run->out)) {
        return tl::unexpected(
            HelperFailure{fmt::format("helper output is not valid UTF-8: {}", *bad)});
    }
    return std::move(run->out);
}

}  // namespace kelstats::plugins::panq
