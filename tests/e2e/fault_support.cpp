/*
 * Runs the sqlite3 client and the kernel's mount calls on behalf of tests that put a database in
 * trouble. Queries start a client that ends with its script, while the lock holder keeps one
 * running and talks to it over two pipes. Text written to the holder's input asks for the lock, a
 * marker row on its output proves the lock was granted, and closing the input ends it. Mounts must
 * come after the switch to a private namespace, or they would land in the host's. Failed system
 * calls surface as std::system_error built from errno.
 */
#include "e2e/fault_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "support/db_servers.hpp"

namespace kelstats::test {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

std::string size_option(std::uint64_t bytes) {
    return fmt::format("size={},mode=0755", bytes);
}

}  // namespace

std::string sqlite_query(const fs::path& db, std::string_view sql) {
    // The empty init file keeps a user's own sqlite3 settings out of the output. The timeout is a
    // dot command because it prints nothing, so the result holds only the rows of `sql`.
    const ProgramResult r =
        run_program({"sqlite3", "-batch", "-bail", "-init", "/dev/null", "-list", "-separator",
                     "\t", db.string()},
                    {"PATH=/usr/bin:/bin"}, fmt::format(".timeout 10000\n{}\n", sql));
    if (r.status != 0) {
        throw std::runtime_error(fmt::format("sqlite3 failed on \"{}\": {}", sql, r.err));
    }
    return r.out;
}

std::string sqlite_value(const fs::path& db, std::string_view sql) {
    const std::string out = sqlite_query(db, sql);
    // With no line feed, find gives npos and substr keeps everything, so a query without rows
    // yields an empty string.
    return out.substr(0, out.find('\n'));
}

void enter_private_mount_namespace() {
    // The static makes repeated calls harmless. If the lambda throws, it stays uninitialised and
    // the next call tries again.
    static const bool entered = [] {
        if (::unshare(CLONE_NEWNS) != 0) {
            fail("unshare(CLONE_NEWNS)");
        }
        // Without this a mount made here would propagate back to the host.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            fail("make / private");
        }
        return true;
    }();
    (void)entered;
}

Tmpfs::Tmpfs(std::uint64_t bytes) {
    if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                size_option(bytes).c_str()) != 0) {
        fail("mount tmpfs on " + dir_.path().string());
    }
}

Tmpfs::~Tmpfs() {
    // Lazily: a client killed a moment ago may still hold a file open.
    ::umount2(dir_.path().c_str(), MNT_DETACH);
}

void Tmpfs::resize(std::uint64_t bytes) {
    // A remount replaces the mount's flags, so nosuid and nodev are given again to keep them.
    if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV,
                size_option(bytes).c_str()) != 0) {
        fail("remount tmpfs on " + dir_.path().string());
    }
}

SqliteLockHolder::SqliteLockHolder(const fs::path& db) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) {
        fail("pipe2");
    }
    // The parent's ends live in the members, while the child's ends are locals that close on
    // return. Close-on-exec keeps the parent's ends out of the child, which could otherwise never
    // see its input end.
    input_.reset(in[1]);
    const core::Fd child_in(in[0]);
    if (::pipe2(out, O_CLOEXEC) != 0) {
        fail("pipe2");
    }
    output_.reset(out[0]);
    const core::Fd child_out(out[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, child_in.get(), 0);
    posix_spawn_file_actions_adddup2(&actions, child_out.get(), 1);
    std::string path = db.string();
    char name[] = "sqlite3";
    char bail[] = "-bail";
    char* argv[] = {name, bail, path.data(), nullptr};
    char* envp[] = {nullptr};
    const int spawned = ::posix_spawn(&pid_, "/usr/bin/sqlite3", &actions, nullptr, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        // posix_spawn returns its error instead of setting errno, which is what fail() reads.
        errno = spawned;
        fail("cannot start sqlite3");
    }
    // The client waits for the tool's own transactions to end; with -bail it quits without
    // the lock rather than pretend to hold it.
    const std::string_view take = ".timeout 30000\nBEGIN EXCLUSIVE;\nSELECT 'locked';\n";
    if (::write(input_.get(), take.data(), take.size()) != static_cast<ssize_t>(take.size())) {
        fail("cannot talk to sqlite3");
    }
}

SqliteLockHolder::~SqliteLockHolder() {
    input_.reset();  // end of input: the transaction is rolled back and sqlite3 exits
    // Only wait_until_held fills seen_, so a client that nobody waited for is killed too, even if
    // it has the lock.
    if (seen_.find("locked") == std::string::npos) {
        ::kill(pid_, SIGKILL);  // still waiting for the lock, which it must not take now
    }
    int status = 0;
    // Reaping the client means it has ended, and its lock with it, before the destructor returns.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

bool SqliteLockHolder::wait_until_held(std::chrono::seconds limit) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + limit;
    while (seen_.find("locked") == std::string::npos) {
        // Rounding up turns 0.4 ms left into a 1 ms poll, where truncation would give up early; a
        // passed deadline gives 0 or less.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            return false;
        }
        pollfd p{output_.get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return false;
        }
        char buffer[64];
        const ssize_t n = ::read(output_.get(), buffer, sizeof buffer);
        if (n <= 0) {
            return false;  // it ended without the lock
        }
        // Appended rather than compared, since the marker may arrive split over two reads.
        seen_.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace kelstats::test
