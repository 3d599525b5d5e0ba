// A server made slow on purpose, as a busy or distant replica is: while a Slowdown lives, a
// thread of its own stops the server's processes (SIGSTOP) for most of each short period and
// lets them run (SIGCONT) for the rest. It takes no CPU of its own, so a test on two busy cores
// can make a replica fall behind as far as it needs, by an amount the test sets.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace kelstats::test {

class Slowdown {
  public:
    // Each of `pids` is signalled as a whole process, all its threads at once (a mariadbd; a
    // PostgreSQL standby's startup process or WAL receiver, not its postmaster, which would
    // only stop new sessions). Each period begins with the processes stopped for `stopped`
    // and ends with them running for `run`. A process stopped for longer than its peers'
    // timeouts loses its connections, so keep `stopped` to a second or less.
    Slowdown(std::vector<pid_t> pids, std::chrono::milliseconds run,
             std::chrono::milliseconds stopped);
    Slowdown(pid_t pid, std::chrono::milliseconds run, std::chrono::milliseconds stopped)
        : Slowdown(std::vector<pid_t>{pid}, run, stopped) {}
    Slowdown(const Slowdown&) = delete;
    Slowdown& operator=(const Slowdown&) = delete;
    // Leaves every process running.
    ~Slowdown();

    // How many times the processes have been stopped so far.
    unsigned periods() const;

  private:
    void signal_all(int signal) const;

    const std::vector<pid_t> pids_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool ending_ = false;
    unsigned periods_ = 0;
    std::thread thread_;
};

}  // namespace kelstats::test
