#include "plugins/panq/feature.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "support/in_child.hpp"
#include "support/temp_dir.hpp"

namespace kelstats::plugins::panq {
namespace {

using namespace std::chrono_literals;

class PanelFeature : public ::testing::Test {
  protected:
    // Installs `body` as the helper script.
    void install(std::string_view body) {
        test::write_file(path, "#!/bin/sh\n" + std::string(body) + "\n");
        ::chmod(path.c_str(), 0755);
    }

    test::TempDir dir;
    std::string path = (dir / "kelstats-panq-helper").string();
};

TEST_F(PanelFeature, OnlyATrimmedTrueMeansSupported) {
    struct Case {
        std::string_view body;
        bool supported;
    };
    const Case cases[] = {
        {"echo true", true},          {"printf '  true\\t\\n\\n'", true},
        {"echo True", false},         {"echo 'true and more'", false},
        {"echo false", false},        {"true", false},
        {"echo true; exit 1", false},
    };
    for (const Case& c : cases) {
        install(c.body);
        EXPECT_EQ(panel_feature_supported(path, 10s), c.supported) << c.body;
    }
}

TEST_F(PanelFeature, MissingHelperMeansNotSupported) {
    EXPECT_EQ(panel_feature_supported(path, 10s), false);
}

// With the process limit reached once the helper runs, no thread can be started to read it:
// that failure is the tool's own and ends the run, and the helper does not outlive it.
// Limits do not bind root, so this runs in a child that has become an unused user.
TEST_F(PanelFeature, NoThreadToReadTheHelperIsFatal) {
    install("sleep 8; echo true");
    ::chmod(dir.path().c_str(), 0755);
    const test::ChildOutcome child = test::in_child([&] {
        const rlimit two{2, 2};  // this process and the helper
        if (::setgid(54321) != 0 || ::setuid(54321) != 0 || ::setrlimit(RLIMIT_NPROC, &two) != 0) {
            ::_exit(100);
        }
        const auto start = std::chrono::steady_clock::now();
        const auto answer = panel_feature_supported(path, 10s);
        const bool quick = std::chrono::steady_clock::now() - start < 5s;
        const bool reaped = ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
        return answer ? std::string("an answer")
                      : answer.error() + (quick ? "" : " slow") + (reaped ? "" : " orphan");
    });
    ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.status;
    EXPECT_EQ(child.text,
              "kel-create-db: cannot start a reader thread: Resource temporarily unavailable");
}

}  // namespace
}  // namespace kelstats::plugins::panq
