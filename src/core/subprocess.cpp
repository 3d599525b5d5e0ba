#include "core/subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "core/fd.hpp"

extern char** environ;

namespace kelstats::core {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kPollInterval{50};

// The started child. Whatever path leaves the run, the child is killed and reaped.
class Child {
  public:
    explicit Child(pid_t pid) : pid_(pid) {
        pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { kill_and_reap(); }

    // Non-blocking check: the wait status once the child has ended, nothing while it runs.
    tl::expected<std::optional<int>, std::error_code> try_wait() {
        int status = 0;
        while (true) {
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                reaped_ = true;
                return status;
            }
            if (r == 0) {
                return std::nullopt;
            }
            if (errno != EINTR) {
                return tl::unexpected(last_os_error());
            }
        }
    }

    // Sleeps until the child may have ended, at most `remaining`: on the process descriptor
    // when the kernel offers one, otherwise one polling interval.
    void pause(Clock::duration remaining) const {
        if (pidfd_) {
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(remaining).count();
            pollfd p{pidfd_.get(), POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(std::max<long long>(ms, 1)));
            return;
        }
        timespec left{0, std::chrono::nanoseconds(kPollInterval).count()};
        while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
    }

    void kill_and_reap() {
        if (reaped_) {
            return;
        }
        if (!pidfd_ || ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0) != 0) {
            ::kill(pid_, SIGKILL);
        }
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
    }

  private:
    pid_t pid_;
    Fd pidfd_;
    bool reaped_ = false;
};

// Reads pipes on their own threads, so that a child writing a lot to one stream never
// blocks on a full pipe. The readers can be told to stop, which bounds the wait when
// something the child started keeps a pipe open after the child itself has gone.
class Readers {
  public:
    Readers() : stop_(::eventfd(0, EFD_CLOEXEC)) {}
    Readers(const Readers&) = delete;
    Readers& operator=(const Readers&) = delete;
    ~Readers() { join(); }

    bool ready() const { return static_cast<bool>(stop_); }

    // Starts a reader that fills `out`. The thread library reports a failure to start a
    // thread only by exception, which must not leave this module.
    tl::expected<void, std::string> start(Fd fd, std::string& out) {
        try {
            threads_.emplace_back([this, fd = std::move(fd), &out]() mutable { read(fd, out); });
        } catch (const std::system_error& e) {
            return tl::unexpected(std::string(e.what()));
        }
        return {};
    }

    // Waits for every reader to reach end of file, but not past `deadline`.
    void wait_until(Clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        done_cv_.wait_until(lock, deadline, [&] { return done_ == threads_.size(); });
    }

    void join() {
        if (stop_) {
            const std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(stop_.get(), &one, sizeof one);
        }
        for (std::thread& t : threads_) {
            if (t.joinable()) {
                t.join();
            }
        }
    }

  private:
    void read(Fd& fd, std::string& out) {
        char buffer[16384];
        while (true) {
            pollfd p[2] = {{fd.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                out.clear();  // a failed reader counts as having read nothing
                break;
            }
            if (p[1].revents != 0) {
                break;
            }
            const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
            if (n > 0) {
                out.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0) {
                break;
            } else if (errno != EINTR && errno != EAGAIN) {
                out.clear();
                break;
            }
        }
        fd.reset();
        std::lock_guard lock(mutex_);
        ++done_;
        done_cv_.notify_all();
    }

    Fd stop_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable done_cv_;
    std::size_t done_ = 0;
};

struct Pipe {
    Fd read;
    Fd write;
};

tl::expected<Pipe, std::error_code> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return tl::unexpected(last_os_error());
    }
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

tl::expected<pid_t, std::error_code> spawn(const std::string& path,
                                           std::span<const std::string> args, int out, int err) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        return tl::unexpected(os_error(rc));
    }
    return pid;
}

tl::unexpected<RunFailure> failure(RunFailure::Kind kind, std::error_code cause = {}) {
    return tl::unexpected(RunFailure{kind, cause, {}});
}

// Waits for `child` from `start` on, for at most `limit`: its wait status into `status`, or
// why not (the child is then killed and reaped).
std::optional<RunFailure> wait_for(Child& child, Clock::time_point start, Clock::duration limit,
                                   int& status) {
    const Clock::time_point deadline = start + limit;
    while (true) {
        auto ended = child.try_wait();
        if (!ended) {
            child.kill_and_reap();
            return RunFailure{RunFailure::Kind::Wait, ended.error(), {}};
        }
        if (*ended) {
            status = **ended;
            return std::nullopt;
        }
        const Clock::time_point now = Clock::now();
        if (now - start >= limit) {
            child.kill_and_reap();
            return RunFailure{RunFailure::Kind::TimedOut, {}, {}};
        }
        child.pause(deadline - now);
    }
}

}  // namespace

tl::expected<Finished, RunFailure> run_with_limit(const std::string& path,
                                                  std::span<const std::string> args,
                                                  Clock::duration limit) {
    using Kind = RunFailure::Kind;
    auto out = make_pipe();
    if (!out) {
        return failure(Kind::Spawn, out.error());
    }
    auto err = make_pipe();
    if (!err) {
        return failure(Kind::Spawn, err.error());
    }
    // The readers fill `finished` and must be joined before it goes; the child must be
    // killed and reaped before they are stopped.
    Finished finished;
    Readers readers;
    if (!readers.ready()) {
        return failure(Kind::Spawn, last_os_error());
    }
    const auto pid = spawn(path, args, out->write.get(), err->write.get());
    if (!pid) {
        return failure(Kind::Spawn, pid.error());
    }
    Child child(*pid);
    out->write.reset();
    err->write.reset();

    auto started = readers.start(std::move(out->read), finished.out);
    if (started) {
        started = readers.start(std::move(err->read), finished.err);
    }
    if (!started) {
        return tl::unexpected(RunFailure{Kind::ReaderThread, {}, std::move(started.error())});
    }

    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = start + limit;
    std::optional<RunFailure> failed = wait_for(child, start, limit, finished.status);

    // Whatever the child left running may hold the pipes open; do not wait for it past the
    // time limit.
    if (!failed) {
        readers.wait_until(deadline);
    }
    readers.join();

    if (failed) {
        return tl::unexpected(std::move(*failed));
    }
    return finished;
}

std::string status_text(int status) {
    if (WIFEXITED(status)) {
        return fmt::format("exit status: {}", WEXITSTATUS(status));
    }
    const int sig = WTERMSIG(status);
    const char* abbrev = ::sigabbrev_np(sig);
    std::string text = abbrev != nullptr ? fmt::format("signal: {} (SIG{})", sig, abbrev)
                                         : fmt::format("signal: {}", sig);
    if (WCOREDUMP(status)) {
        text += " (core dumped)";
    }
    return text;
}

}  // namespace kelstats::core
