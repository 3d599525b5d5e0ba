/*
 * Checks how load_config chooses between a main file and its ".readonly" twin, and what it reports
 * when reading fails. The main file comes first; the twin is used when the main one is missing or
 * may not be read, and defaults apply when neither exists. Bad text, bad values and a directory at
 * the main path are errors. Permission cases run in a forked child that gives up root and answers
 * through its exit status.
 */
#include "core/config_load.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "core/log.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace kelstats::core {
namespace {

using test::TempDir;
using test::write_file;

class LoadConfigWarnings : public ::testing::Test {
  protected:
    using Seen = test::LogCapture::Seen;
    test::LogCapture capture;
    // The reference binds to a member of capture, so capture has to be declared first.
    std::vector<Seen>& records = capture.records;
};

TEST_F(LoadConfigWarnings, MissingFileGivesDefaultsAndNamesTheMainPath) {
    TempDir dir;
    const auto config = load_config(dir / "kelstats2");
    ASSERT_TRUE(config);
    EXPECT_EQ(*config, default_config());
    // Two paths are tried but one record is expected, and it names the main path.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message,
              "Config file not found at " + (dir / "kelstats2").string() + ", using defaults");
}

TEST(LoadConfig, ReadsTheMainFileBeforeItsTwin) {
    TempDir dir;
    write_file(dir / "kelstats2", "server_id=main\n");
    write_file(dir / "kelstats2.readonly", "server_id=twin\n");
    EXPECT_EQ(load_config(dir / "kelstats2")->server_id, "main");
    std::filesystem::remove(dir / "kelstats2");
    EXPECT_EQ(load_config(dir / "kelstats2")->server_id, "twin");
}

TEST(LoadConfig, ReadAndValueFailuresAreReported) {
    TempDir dir;
    write_file(dir / "kelstats2", "server_id=\xFF\n");
    auto bad_text = load_config(dir / "kelstats2");
    ASSERT_FALSE(bad_text);
    EXPECT_EQ(bad_text.error().display(), "IO error: stream did not contain valid UTF-8");

    write_file(dir / "kelstats2", "interval=abc\n");
    auto bad_value = load_config(dir / "kelstats2");
    ASSERT_FALSE(bad_value);
    EXPECT_EQ(bad_value.error().display(), "Configuration error: Invalid interval: abc");

    std::filesystem::remove(dir / "kelstats2");
    // A directory can be opened for reading on Linux, but reading from it fails with error 21, so
    // the failure comes from the read.
    std::filesystem::create_directory(dir / "kelstats2");
    auto directory = load_config(dir / "kelstats2");
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().display(), "IO error: Is a directory (os error 21)");
}

// Permission checks do not apply to root, so the unreadable-file cases run in a child
// that has become an ordinary user; it reports what it saw through its exit code.
int as_nobody(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The order is essential: groups and group IDs go first, because a process that has given
        // up its root user ID may no longer change them. Setting the real, effective and saved IDs
        // leaves no way back to root.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0) {
            ::_exit(100);
        }
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // 100 means the switch of user failed and 200 that the child did not exit normally. The bodies
    // return 0 or 1, so the results cannot be confused.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

TEST(LoadConfig, UnreadableMainFileFallsBackToTheTwinOrReportsThePermissionError) {
    // The directory must be searchable by other users; otherwise the refusal would come from it
    // and not from the file's mode.
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    write_file(dir / "kelstats2", "server_id=main\n");
    ::chmod((dir / "kelstats2").c_str(), 0600);
    const auto path = dir / "kelstats2";

    // 0: the error names the main file's refusal, not the missing twin.
    EXPECT_EQ(
        as_nobody([&] {
            const auto c = load_config(path);
            return !c && c.error().display() == "IO error: Permission denied (os error 13)" ? 0 : 1;
        }),
        0);

    write_file(dir / "kelstats2.readonly", "server_id=twin\n");
    ::chmod((dir / "kelstats2.readonly").c_str(), 0644);
    EXPECT_EQ(as_nobody([&] {
                  const auto c = load_config(path);
                  return c && c->server_id == "twin" ? 0 : 1;
              }),
              0);

    // An unreadable twin still reports the main file's refusal.
    ::chmod((dir / "kelstats2.readonly").c_str(), 0600);
    EXPECT_EQ(as_nobody([&] {
                  const auto c = load_config(path);
                  // The null check must come before the comparison, which looks at the underlying
                  // system error and not at the message.
                  return !c && c.error().cause() != nullptr &&
                                 *c.error().cause() == std::errc::permission_denied
                             ? 0
                             : 1;
              }),
              0);
}

}  // namespace
}  // namespace kelstats::core
