/*
 * Runs write_server_id_to_config() on a configuration file in a temporary directory and checks its
 * content, the file modes and the directory's complete list of names, so that a forgotten
 * temporary file shows up. The fixture prepares a new directory for each test. Failures that need
 * mounts or a file size limit are provoked in a forked child, which leaves its result in a file
 * for the parent to compare. Those cases need the right to create a mount namespace.
 */
#include "cli/config_rewrite.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>

#include "core/fd.hpp"
#include "support/temp_dir.hpp"

namespace kelstats::cli {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

constexpr std::string_view kConfig = "# stats\nserver_id=old\ndb_type=sqlite\n";

class ConfigRewrite : public ::testing::Test {
  protected:
    void SetUp() override {
        // The mode is set explicitly because the umask would otherwise shape it. 0640 also differs
        // from the 0600 expected of the lock file, so the two cannot be mistaken for each other.
        write_file(config, kConfig);
        ::chmod(config.c_str(), 0640);
    }

    std::set<std::string> entries() const {
        std::set<std::string> names;
        // The iterator leaves out only "." and "..", so hidden temporary files are listed as well.
        for (const auto& e : fs::directory_iterator(dir.path())) {
            names.insert(e.path().filename().string());
        }
        return names;
    }

    mode_t mode(const fs::path& p) const {
        struct stat st {};
        ::stat(p.c_str(), &st);
        // The mask drops the file type bits and keeps the permissions with the set-id and sticky
        // bits.
        return st.st_mode & 07777;
    }

    // Members are initialised in the order of their declaration, and `config` and `lock` are built
    // from `dir`, so it must stay first.
    test::TempDir dir;
    fs::path config = dir / "kelstats2";
    fs::path lock = dir / "kelstats2.lock";
};

TEST_F(ConfigRewrite, ReplacesTheLineAndKeepsTheMode) {
    // The lock file starts out with a wider mode, so the 0600 below shows that an existing one is
    // tightened too.
    write_file(lock, "");
    ::chmod(lock.c_str(), 0644);
    ASSERT_TRUE(write_server_id_to_config("new-id", config, lock));
    EXPECT_EQ(read_file(config), "# stats\nserver_id=new-id\ndb_type=sqlite\n");
    EXPECT_EQ(mode(config), 0640u);
    EXPECT_EQ(mode(lock), 0600u);
    EXPECT_EQ(entries(), (std::set<std::string>{"kelstats2", "kelstats2.lock"}));
}

TEST_F(ConfigRewrite, LeftoversOfKilledRunsAreRemovedUnderTheLock) {
    write_file(dir / ".kelstats2.tmpAb3xZ9", "server_id=half");  // a run killed before its rename
    // Five characters follow ".tmp" here, against six in the name that is removed.
    write_file(dir / ".kelstats2.tmpshort", "");                 // not the pattern: kept
    write_file(dir / ".other.tmpAb3xZ9", "");
    // This name has the six characters too, so being a symbolic link is what keeps it.
    fs::create_symlink("kelstats2", dir / ".kelstats2.tmpLink01");
    ASSERT_TRUE(write_server_id_to_config("new-id", config, lock));
    EXPECT_EQ(entries(),
              (std::set<std::string>{"kelstats2", "kelstats2.lock", ".kelstats2.tmpshort",
                                     ".other.tmpAb3xZ9", ".kelstats2.tmpLink01"}));
}

TEST_F(ConfigRewrite, CreatesTheLockFileWhenMissing) {
    ASSERT_TRUE(write_server_id_to_config("x", config, lock));
    EXPECT_TRUE(fs::exists(lock));
    EXPECT_EQ(mode(lock), 0600u);
}

TEST_F(ConfigRewrite, LockHeldElsewhereForTheWholeBudget) {
    // A flock() lock belongs to the open file and not to the process, so this descriptor shuts out
    // the writer although both run in one process.
    core::Fd holder(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
    const auto start = std::chrono::steady_clock::now();
    auto r = write_server_id_to_config("new-id", config, lock);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().report(), "Error: Failed to acquire lock on " + lock.string() +
                                      " within 5s: it is held by another process\n");
    // The bound lies 100 ms under the 5 s budget as slack; it shows that the writer kept waiting
    // and did not give up at the first refusal.
    EXPECT_GE(elapsed, std::chrono::milliseconds(4900));
    EXPECT_EQ(read_file(config), kConfig);

    // Released, the next writer gets it at once.
    holder.reset();
    EXPECT_TRUE(write_server_id_to_config("new-id", config, lock));
}

TEST_F(ConfigRewrite, MissingConfigurationIsNotCreated) {
    fs::remove(config);
    auto r = write_server_id_to_config("new-id", config, lock);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().report(),
              "Error: Failed to read config file " + config.string() +
                  "\n\nCaused by:\n    No such file or directory (os error 2)\n");
    // The lock file is created even though the rewrite fails, while the configuration stays
    // absent.
    EXPECT_EQ(entries(), (std::set<std::string>{"kelstats2.lock"}));
}

// Runs `body` in a child with its own mount namespace; its exit status says what happened.
int in_child(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    // The child leaves through _exit(), so it runs no exit handlers inherited from the test
    // program and does not flush copies of its output buffers.
    if (pid == 0) {
        // Making the whole mount tree private keeps the mounts of `body` from spreading back to
        // the parent's namespace. They vanish with the child, so nothing has to be unmounted.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            ::_exit(100);
        }
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // 200 stands for a child ended by a signal, apart from 100 for a namespace that could not be
    // set up, 101 for a failed case setup and 0 for a finished run.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

TEST_F(ConfigRewrite, FailuresLeaveTheFileAndNoTemporaryFile) {
    struct Case {
        std::string name;
        std::function<bool()> setup;  // in the child, before the rewrite
        std::string report;
    };
    test::TempDir elsewhere;  // outside the directory that the cases make read-only
    const fs::path other = elsewhere.path();
    write_file(other / "kelstats2", "server_id=mounted\n");
    const Case cases[] = {
        // A file mounted over the configuration can be read but not replaced.
        {"rename refused",
         [&] {
             return ::mount((other / "kelstats2").c_str(), config.c_str(), nullptr, MS_BIND,
                            nullptr) == 0;
         },
         "Error: Failed to rename temporary file to " + config.string() +
             "\n\nCaused by:\n    0: failed to persist temporary file: Device or resource busy (os "
             "error 16)\n    1: Device or resource busy (os error 16)\n"},
        // Writes beyond one byte are refused.
        {"write refused",
         [] {
             ::signal(SIGXFSZ, SIG_IGN);
             // Only the soft limit drops to one byte; the hard limit stays unlimited so that the
             // child can raise it again for its report. With SIGXFSZ ignored, the write fails with
             // error 27 instead of killing the child.
             const rlimit one{1, RLIM_INFINITY};
             return ::setrlimit(RLIMIT_FSIZE, &one) == 0;
         },
         "Error: Failed to write temporary file\n\nCaused by:\n    File too large (os error 27)\n"},
        // A directory that cannot take a new file, with the lock file elsewhere.
        {"no temporary file",
         [&] {
             // The directory is first bound onto itself to become a mount of its own, because the
             // read-only flag takes effect on a bind mount only through the remount.
             return ::mount(dir.path().c_str(), dir.path().c_str(), nullptr, MS_BIND, nullptr) ==
                        0 &&
                    ::mount(nullptr, dir.path().c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY,
                            nullptr) == 0;
         },
         "Error: Failed to create temporary file in " + dir.path().string() +
             "\n\nCaused by:\n    Read-only file system (os error 30)\n"},
    };
    // Kept outside `dir`, the lock file can be created even where `dir` is read-only, and
    // entries() should then list the configuration alone.
    const fs::path outside_lock = other / "kelstats2.lock";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir report_dir;
        // The child works on a copy of the parent's memory, so the text of its result has to come
        // back through a file. The directory is separate from `dir`, which one case makes
        // read-only.
        const fs::path report = report_dir / "report";
        const int status = in_child([&] {
            if (!c.setup()) {
                return 101;
            }
            auto r = write_server_id_to_config("new-id", config, outside_lock);
            // The limit is lifted before the report is written, or the "write refused" case could
            // not store more than one byte of it.
            const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
            ::setrlimit(RLIMIT_FSIZE, &unlimited);
            write_file(report, r ? std::string("success") : r.error().report());
            return 0;
        });
        // Any other status means the report may not exist, so the test stops before reading it.
        ASSERT_EQ(status, 0);
        EXPECT_EQ(read_file(report), c.report);
        // The parent looks from outside the child's namespace and sees the real file, not the one
        // mounted over it.
        EXPECT_EQ(read_file(config), kConfig);
        EXPECT_EQ(entries(), (std::set<std::string>{"kelstats2"}));
    }
}

}  // namespace
}  // namespace kelstats::cli
