// The kernel's lock list read for the locks of one file, and a real lock seen through it.
#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include "core/proc_locks.hpp"
#include "support/temp_dir.hpp"

namespace kelstats::core {
namespace {

TEST(ProcLocks, OnlyGrantedLocksOfTheSameDeviceAndInodeCount) {
    // Device numbers are hexadecimal in the list (fd:01 is 253:1), the inode decimal; a waiter
    // ("->") holds nothing.
    constexpr std::string_view kList =
        "1: FLOCK  ADVISORY  WRITE 4242 fd:01:1234 0 EOF\n"
        "1: -> FLOCK  ADVISORY  WRITE 4343 fd:01:1234 0 EOF\n"
        "2: POSIX  ADVISORY  READ 77 fd:01:1234 1073741824 1073741824\n"
        "3: FLOCK  ADVISORY  WRITE 88 fd:01:12345 0 EOF\n"
        "4: FLOCK  ADVISORY  WRITE 99 fd:02:1234 0 EOF\n"
        "5: OFDLCK ADVISORY  WRITE -1 fd:01:1234 0 EOF\n";
    const std::vector<FileLock> locks = locks_on(kList, 253, 1, 1234);
    ASSERT_EQ(locks.size(), 3u);
    EXPECT_EQ(locks[0].type, "FLOCK");
    EXPECT_EQ(locks[0].mode, "WRITE");
    EXPECT_EQ(locks[0].pid, 4242);
    EXPECT_EQ(locks[1].type, "POSIX");
    EXPECT_EQ(locks[1].mode, "READ");
    EXPECT_EQ(locks[1].pid, 77);
    EXPECT_EQ(locks[2].type, "OFDLCK");
    EXPECT_TRUE(locks_on(kList, 1, 253, 1234).empty());
}

TEST(ProcLocks, SeesAnotherProcesssFlockAndNotItsOwnNorAMissingFile) {
    const test::TempDir dir;
    const auto path = dir / "lock";
    EXPECT_EQ(file_locks(path).value().size(), 0u);

    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        const int fd = ::open(path.c_str(), O_CREAT | O_RDWR, 0600);
        ::flock(fd, LOCK_EX);
        (void)!::write(ready[1], "x", 1);
        ::pause();
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    const auto held = file_locks(path);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(held);
    ASSERT_EQ(held->size(), 1u);
    EXPECT_EQ(held->front().type, "FLOCK");
    EXPECT_EQ(held->front().pid, child);

    // This process's own lock is not another's.
    const int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(file_locks(path).value().size(), 0u);
    ::close(fd);
    ::close(ready[0]);
    ::close(ready[1]);
}

}  // namespace
}  // namespace kelstats::core
