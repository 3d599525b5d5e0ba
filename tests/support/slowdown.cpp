#include "support/slowdown.hpp"

#include <signal.h>

#include <algorithm>
#include <stdexcept>

namespace kelstats::test {

Slowdown::Slowdown(std::vector<pid_t> pids, std::chrono::milliseconds run,
                   std::chrono::milliseconds stopped)
    : pids_(std::move(pids)) {
    if (pids_.empty() || run.count() <= 0 || stopped.count() <= 0) {
        throw std::invalid_argument("a slowdown needs processes, and times to run and to stop");
    }
    for (const pid_t pid : pids_) {
        // Zero or less would name a process group or every process there is.
        if (pid <= 0) {
            throw std::invalid_argument("a slowdown of no process");
        }
    }
    thread_ = std::thread([this, run, stopped] {
        using Clock = std::chrono::steady_clock;
        std::unique_lock lock(mutex_);
        // On a busy machine a wake-up may come late; the phase after it still lasts as long as
        // asked, so that the processes always get their time to run.
        Clock::time_point next = Clock::now();
        while (!ending_) {
            signal_all(SIGSTOP);
            ++periods_;
            next += stopped;
            if (wake_.wait_until(lock, next, [this] { return ending_; })) {
                break;
            }
            signal_all(SIGCONT);
            next = std::max(next, Clock::now()) + run;
            wake_.wait_until(lock, next, [this] { return ending_; });
            next = std::max(next, Clock::now());
        }
    });
}

Slowdown::~Slowdown() {
    {
        const std::lock_guard lock(mutex_);
        ending_ = true;
    }
    wake_.notify_all();
    thread_.join();
    signal_all(SIGCONT);
}

unsigned Slowdown::periods() const {
    const std::lock_guard lock(mutex_);
    return periods_;
}

void Slowdown::signal_all(int signal) const {
    // A process that has gone meanwhile is no longer ours to slow; ESRCH is ignored.
    for (const pid_t pid : pids_) {
        ::kill(pid, signal);
    }
}

}  // namespace kelstats::test
