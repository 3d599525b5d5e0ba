/*
 * Runs the panel helper runner against throwaway shell scripts and compares its answer, or the
 * exact text of its failure, with what the script did. The fixture gives each test its own
 * directory, so a run before the first install meets a missing file. The last test needs no script
 * and calls failure_excerpt directly.
 */
#include "plugins/panq/helper.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "support/temp_dir.hpp"

namespace kelstats::plugins::panq {
namespace {

using namespace std::chrono_literals;

class Helper : public ::testing::Test {
  protected:
    // Installs `body` as the helper script and returns its path.
    std::string install(std::string_view body, mode_t mode = 0755) {
        // The mode is set by chmod after writing because chmod, unlike file creation, ignores the
        // umask.
        test::write_file(path, "#!/bin/sh\n" + std::string(body) + "\n");
        ::chmod(path.c_str(), mode);
        return path;
    }

    // The answer, or the failure's text; none of these runs can fail fatally.
    tl::expected<std::string, std::string> run(std::chrono::seconds limit = 10s) {
        const std::string args[] = {"panel-feature", "KEL"};
        return run_panel_helper(args, path, limit).map_error([](HelperFailure f) {
            // EXPECT rather than ASSERT, which would need a lambda returning void.
            EXPECT_FALSE(f.fatal) << f.text;
            return std::move(f.text);
        });
    }

    // Must stay declared before path, whose initialiser uses it.
    test::TempDir dir;
    std::string path = (dir / "kelstats-panq-helper").string();
};

TEST_F(Helper, OutputIsReturnedAsProducedWithTheArgumentsPassed) {
    install("printf '%s|%s\\n' \"$1\" \"$2\"; echo noise >&2");
    EXPECT_EQ(run(), "panel-feature|KEL\n");
}

TEST_F(Helper, FailuresAreDescribed) {
    EXPECT_EQ(run().error(),
              "failed to spawn " + path + ": No such file or directory (os error 2)");

    // Without an execute bit the start is refused even for root.
    install("echo true", 0644);
    EXPECT_EQ(run().error(), "failed to spawn " + path + ": Permission denied (os error 13)");

    install("kill -9 $$");
    EXPECT_EQ(run().error(), path + " exited with signal: 9 (SIGKILL): ");

    // Octal 377 is the byte 0xFF, which no valid UTF-8 holds, hence index 0.
    install("printf '\\377true'");
    EXPECT_EQ(run().error(),
              "helper output is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0");
}

TEST_F(Helper, NonZeroExitQuotesTheFirst500BytesOfTrimmedErrorOutput) {
    // Trimming has to come before the cut: cutting first would spend three bytes on white space
    // and leave 497 letters.
    install("printf '\\n  ' >&2; head -c 2000 /dev/zero | tr '\\0' 'e' >&2; exit 3");
    EXPECT_EQ(run().error(), path + " exited with exit status: 3: " + std::string(500, 'e'));
}

TEST_F(Helper, LargeErrorOutputDoesNotBlockTheAnswer) {
    // More than a Linux pipe holds by default (64 KiB), so the script would block unless its error
    // output is read while it runs.
    install("head -c 200000 /dev/zero | tr '\\0' 'x' >&2; echo true");
    EXPECT_EQ(run(), "true\n");
}

TEST_F(Helper, HelperThatNeverEndsIsKilledAtTheLimit) {
    // The shell waits on a child that keeps both pipes open; the limit must still hold.
    install("sleep 60; echo true");
    const auto start = std::chrono::steady_clock::now();
    const auto result = run(1s);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result.error(), path + " timed out after 1s");
    EXPECT_GE(elapsed, 1s);
    EXPECT_LT(elapsed, 10s);
}

TEST(FailureExcerpt, CutsAtACharacterBoundaryAfterTrimming) {
    std::string euros;
    for (int i = 0; i < 200; ++i) {
        euros += "\xE2\x82\xAC";  // three bytes each: 500 is not a boundary
    }
    // 166 characters of three bytes make 498; a 167th would end at 501.
    EXPECT_EQ(failure_excerpt("\n " + euros), euros.substr(0, 498));
    EXPECT_EQ(failure_excerpt("bad \xFF byte \n"), "bad \xEF\xBF\xBD byte");
    EXPECT_EQ(failure_excerpt(std::string(600, ' ')), "");
}

}  // namespace
}  // namespace kelstats::plugins::panq
