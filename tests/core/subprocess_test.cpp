#include "core/subprocess.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>

namespace kelstats::core {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

tl::expected<Finished, RunFailure> shell(const std::string& script, Clock::duration limit = 10s) {
    const std::string args[] = {"-c", script};
    return run_with_limit("/bin/sh", args, limit);
}

TEST(Subprocess, BothStreamsAndTheStatusAreCollected) {
    // More than a pipe holds on the error stream, written before the output: neither stream
    // may wait for the other.
    const auto r = shell("head -c 300000 /dev/zero | tr '\\0' e >&2; printf 'out\\n'; exit 3");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, "out\n");
    EXPECT_EQ(r->err, std::string(300000, 'e'));
    EXPECT_EQ(status_text(r->status), "exit status: 3");
}

TEST(Subprocess, ArgumentsArePassedAsTheyAre) {
    const std::string args[] = {"-c", "printf '%s|' \"$@\"", "sh", "a b", "", "*"};
    const auto r = run_with_limit("/bin/sh", args, 10s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, "a b||*|");
    EXPECT_TRUE(WIFEXITED(r->status) && WEXITSTATUS(r->status) == 0);
}

TEST(Subprocess, ChildPastTheLimitIsKilled) {
    struct Case {
        std::string name;
        std::string script;
    };
    const Case cases[] = {
        {"sleep itself", "exec sleep 8"},
        // The shell waits on a child that holds both pipes: killing the shell leaves them
        // open, and the run must not wait for them.
        {"grandchild holding the pipes", "sleep 8; echo late"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = Clock::now();
        const auto r = shell(c.script, 1s);
        const auto elapsed = Clock::now() - start;
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, RunFailure::Kind::TimedOut);
        EXPECT_GE(elapsed, 1s);
        EXPECT_LT(elapsed, 5s);
    }
}

TEST(Subprocess, OrphanHoldingThePipesIsNotWaitedForPastTheLimit) {
    // The shell ends at once and what it wrote counts; the pipes stay open in its orphan.
    const auto start = Clock::now();
    const auto r = shell("sleep 8 & echo early", 1s);
    const auto elapsed = Clock::now() - start;
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, "early\n");
    EXPECT_LT(elapsed, 5s);
}

TEST(Subprocess, ProgramThatCannotStartIsASpawnFailure) {
    const std::string args[] = {"x"};
    const auto r = run_with_limit("/nonexistent/program", args, 10s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, RunFailure::Kind::Spawn);
    EXPECT_EQ(r.error().cause, std::errc::no_such_file_or_directory);
}

TEST(Subprocess, StatusTextNamesTheSignal) {
    struct Case {
        std::string script;
        std::string text;
    };
    const Case cases[] = {
        {"exit 0", "exit status: 0"},
        {"kill -9 $$", "signal: 9 (SIGKILL)"},
        {"kill -TERM $$", "signal: 15 (SIGTERM)"},
    };
    for (const Case& c : cases) {
        const auto r = shell(c.script);
        ASSERT_TRUE(r) << c.script;
        EXPECT_EQ(status_text(r->status), c.text);
    }
    EXPECT_EQ(status_text(SIGABRT | 0x80), "signal: 6 (SIGABRT) (core dumped)");
}

}  // namespace
}  // namespace kelstats::core
