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

// Whatever map the host gives this process, that map is what is read and judged.
TEST(UidMap, TheAnswerIsThatOfTheProcesssOwnMap) {
    const std::string plain = test::read_file("/proc/self/uid_map");
    EXPECT_EQ(own_uid_map(), plain);
    EXPECT_EQ(uid_map_is_identity(), uid_map_text_is_identity(plain));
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

// Runs `check` in a child in a fresh user namespace whose user-ID map this process writes, as
// root of the namespace above it, so that the map may be any the kernel takes; the answer
// comes back as in_child's does.
int in_user_namespace(const std::string& map, const std::function<bool()>& check) {
    int ready[2];
    int mapped[2];
    if (::pipe(ready) != 0 || ::pipe(mapped) != 0) {
        return 4;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        char byte = 0;
        if (::unshare(CLONE_NEWUSER) != 0 || ::write(ready[1], "u", 1) != 1 ||
            ::read(mapped[0], &byte, 1) != 1 || byte != 'm') {
            ::_exit(2);
        }
        ::_exit(check() ? 1 : 0);
    }
    char byte = 0;
    bool written = false;
    if (::read(ready[0], &byte, 1) == 1) {
        const std::string path = "/proc/" + std::to_string(pid) + "/uid_map";
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        written =
            fd >= 0 && ::write(fd, map.data(), map.size()) == static_cast<ssize_t>(map.size());
        if (fd >= 0) {
            ::close(fd);
        }
    }
    // The child is told to stop waiting either way; without a map it gives up.
    const bool told = ::write(mapped[1], written ? "m" : "x", 1) == 1;
    for (const int fd : {ready[0], ready[1], mapped[0], mapped[1]}) {
        ::close(fd);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!written || !told) {
        return 5;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 3;
}

// Maps the kernel takes from a root above the namespace, each read back as the kernel
// prints it, and none of them the host's: the answer follows the map's text.
TEST(UidMap, AMapGivenToANamespaceIsReadAndJudgedAsItIs) {
    const struct {
        std::string map;
        std::string printed;
    } cases[] = {
        {"0 0 1\n", "         0          0          1\n"},
        {"1000 0 1\n", "      1000          0          1\n"},
        // Every ID, but in two pieces: not the identity line.
        {"0 0 1\n1 1 4294967294\n",
         "         0          0          1\n         1          1 4294967294\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.map);
        EXPECT_EQ(in_user_namespace(c.map, [&] { return own_uid_map() == c.printed; }), 1);
        EXPECT_EQ(in_user_namespace(c.map, identity), 0);
    }
}

TEST(UidMap, NothingMountedOverProcFoolsTheCheck) {
    // The fakes carry the identity text, so only a genuine identity map tells them apart.
    if (!uid_map_text_is_identity(test::read_file("/proc/self/uid_map"))) {
        GTEST_SKIP() << "this process's own user-ID map is not the identity";
    }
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
