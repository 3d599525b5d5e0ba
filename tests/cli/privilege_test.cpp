#include "cli/privilege.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "support/temp_dir.hpp"

namespace kelstats::cli {
namespace {

TEST(UidMapText, OnlyTheSingleFullIdentityLinePasses) {
    struct Case {
        std::string_view text;
        bool identity;
    };
    const Case cases[] = {
        {"         0          0 4294967295\n", true},
        {"0 0 4294967295", true},
        {"0\t0\t4294967295\r\n\n   \n", true},
        {"\n\n0 0 4294967295\n", true},
        {"0 0 4294967295\n0 0 4294967295\n", false},
        {"0 0 4294967295\n1 1 1\n", false},
        {"0 1000 1\n", false},
        {"0 0 1\n", false},
        {"00 0 4294967295\n", false},
        {"+0 0 4294967295\n", false},
        {"0 0 4294967295 0\n", false},
        {"0 0\n", false},
        {"", false},
        {"  \n \n", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(uid_map_text_is_identity(c.text), c.identity) << c.text;
    }
}

TEST(UidMap, TheHostNamespaceIsTheIdentity) {
    EXPECT_TRUE(uid_map_is_identity());
}

TEST(UidMap, AnOrdinaryDirectoryIsNotProc) {
    test::TempDir dir;
    std::filesystem::create_directory(dir / "42");
    std::filesystem::create_directory_symlink("42", dir / "self");
    test::write_file(dir / "42" / "uid_map", "0 0 4294967295\n");
    EXPECT_FALSE(uid_map_is_identity(dir.path().string()));
}

// Runs `check` in a child with a private mount namespace, after `setup`; the child's
// answer comes back through its exit status (0 false, 1 true, 2 setup failed).
int in_child(const std::function<bool()>& setup, const std::function<bool()>& check) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 || !setup()) {
            ::_exit(2);
        }
        ::_exit(check() ? 1 : 0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 3;
}

bool identity() {
    return uid_map_is_identity();
}

TEST(UidMap, NothingMountedOverProcFoolsTheCheck) {
    test::TempDir dir;
    test::write_file(dir / "uid_map", "0 0 4294967295\n");
    const std::string fake_map = (dir / "uid_map").string();

    // Sanity: the child sees the identity when nothing is changed.
    EXPECT_EQ(in_child([] { return true; }, identity), 1);

    EXPECT_EQ(in_child([] { return ::mount("none", "/proc", "tmpfs", 0, nullptr) == 0; }, identity),
              0);

    // A file with the identity text over the map itself.
    EXPECT_EQ(in_child(
                  [&] {
                      const std::string target = "/proc/" + std::to_string(::getpid()) + "/uid_map";
                      return ::mount(fake_map.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) ==
                             0;
                  },
                  identity),
              0);

    // Another process's genuine procfs map over our own.
    EXPECT_EQ(in_child(
                  [] {
                      const std::string target = "/proc/" + std::to_string(::getpid()) + "/uid_map";
                      return ::mount("/proc/1/uid_map", target.c_str(), nullptr, MS_BIND,
                                     nullptr) == 0;
                  },
                  identity),
              0);

    // A directory over /proc/self's target.
    EXPECT_EQ(in_child(
                  [&] {
                      const std::string target = "/proc/" + std::to_string(::getpid());
                      return ::mount(dir.path().c_str(), target.c_str(), nullptr, MS_BIND,
                                     nullptr) == 0;
                  },
                  identity),
              0);
}

TEST(UidMap, RootInsideAUserNamespaceIsNotTheHostsRoot) {
    const auto map_root = [] {
        if (::unshare(CLONE_NEWUSER) != 0) {
            return false;
        }
        const int fd = ::open("/proc/self/uid_map", O_WRONLY | O_CLOEXEC);
        const bool ok = fd >= 0 && ::write(fd, "0 0 1\n", 6) == 6;
        if (fd >= 0) {
            ::close(fd);
        }
        return ok && ::getuid() == 0;
    };
    EXPECT_EQ(in_child(map_root, identity), 0);
    // Without any map written the namespace's map is empty.
    EXPECT_EQ(in_child([] { return ::unshare(CLONE_NEWUSER) == 0; }, identity), 0);
}

}  // namespace
}  // namespace kelstats::cli
