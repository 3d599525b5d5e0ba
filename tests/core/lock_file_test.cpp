#include "core/lock_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <chrono>
#include <filesystem>
#include <optional>

#include "core/log.hpp"
#include "core/text.hpp"
#include "support/in_child.hpp"
#include "support/temp_dir.hpp"

namespace kelstats::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr LockPatience kBrief{4, 25ms};

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

class LockFile : public ::testing::Test {
  protected:
    test::TempDir dir;
    fs::path lock = dir / "kelstats2.lock";
};

TEST_F(LockFile, CreatedOrTightenedTo0600AndKeptAfterRelease) {
    {
        auto held = take_lock(lock, "test", kBrief);
        ASSERT_TRUE(held);
        EXPECT_EQ(mode_of(lock), 0600u);
    }
    EXPECT_TRUE(fs::exists(lock));

    ::chmod(lock.c_str(), 0644);
    test::write_file(lock, "someone's pid\n");
    {
        auto held = take_lock(lock, "test", kBrief);
        ASSERT_TRUE(held);
        EXPECT_EQ(mode_of(lock), 0600u);
    }
    EXPECT_EQ(test::read_file(lock), "someone's pid\n");
}

TEST_F(LockFile, HeldLockShutsOthersOutUntilItGoes) {
    std::optional<HeldLock> first;
    {
        auto taken = take_lock(lock, "test", kBrief);
        ASSERT_TRUE(taken);
        first.emplace(std::move(*taken));
    }
    const auto start = Clock::now();
    auto second = take_lock(lock, "test", kBrief);
    const auto waited = Clock::now() - start;
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, LockError::Kind::Busy);
    EXPECT_GE(waited, 75ms);  // three pauses between four attempts
    EXPECT_LT(waited, 5s);

    first.reset();
    EXPECT_TRUE(take_lock(lock, "test", LockPatience{1, 0ms}));
}

TEST_F(LockFile, UnopenableLockFileCarriesTheOsCause) {
    auto r = take_lock(dir / "missing" / "kelstats2.lock", "test", kBrief);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, LockError::Kind::Open);
    EXPECT_EQ(r.error().cause, std::errc::no_such_file_or_directory);
}

// A lock file that belongs to someone else cannot be tightened by an unprivileged process;
// the lock is still taken, and the warning names the file and the cause.
TEST_F(LockFile, FailureToTightenIsAWarningNotAFailure) {
    test::write_file(lock, "");
    ::chmod(lock.c_str(), 0666);
    ::chmod(dir.path().c_str(), 0755);
    const test::ChildOutcome child = test::in_child([&] {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(100);
        }
        std::string seen;
        log::set_sink([&](log::Level level, std::string_view target, std::string_view message,
                          const std::vector<log::Field>& fields) {
            seen += fmt::format("{} {} {}", log::level_name(level), target, message);
            for (const log::Field& f : fields) {
                seen += fmt::format(" {}={}", f.name, f.value);
            }
            seen += '\n';
        });
        auto held = take_lock(lock, "kel_create_db", kBrief);
        if (!held) {
            ::_exit(101);
        }
        return seen;
    });
    ASSERT_TRUE(WIFEXITED(child.status));
    ASSERT_EQ(WEXITSTATUS(child.status), 0);
    EXPECT_EQ(child.text,
              fmt::format("WARN kel_create_db Failed to tighten lock file permissions to "
                          "0600 path={} error=Operation not permitted (os error 1)\n",
                          core::quoted(lock.string())));
    EXPECT_EQ(mode_of(lock), 0666u);
}

}  // namespace
}  // namespace kelstats::core
