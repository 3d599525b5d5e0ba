// The CPU time a conversion costs, to tell its work from its waiting: Linux keeps each
// process's user and system time in /proc/PID/stat, and the times of the children a process
// has reaped (PostgreSQL's parallel workers, say) in the parent's entry too.
#pragma once

#include <sys/types.h>

#include <optional>

namespace kelstats::bench {

// Seconds spent running the program's own code and in the kernel on its behalf.
struct CpuSeconds {
    double user = 0;
    double system = 0;

    CpuSeconds operator-(const CpuSeconds& other) const {
        return {user - other.user, system - other.system};
    }
    CpuSeconds operator+(const CpuSeconds& other) const {
        return {user + other.user, system + other.system};
    }
};

// This process's, all its threads.
CpuSeconds self_cpu_seconds();

// Process `pid`'s and its live descendants', each with the children it has reaped; nothing
// when `pid` cannot be read.
std::optional<CpuSeconds> tree_cpu_seconds(pid_t pid);

}  // namespace kelstats::bench
