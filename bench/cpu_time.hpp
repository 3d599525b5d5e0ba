// The CPU time a conversion costs, to tell its work from its waiting: Linux keeps each
// process's user and system time in /proc/PID/stat, and the times of the children a process
// has reaped (PostgreSQL's parallel workers, say) in the parent's entry too.
#pragma once

#include <sys/types.h>

#include <optional>

namespace kelstats::bench {

// User plus system seconds of this process, all its threads.
double self_cpu_seconds();

// User plus system seconds of process `pid` and its live descendants, each with the children
// it has reaped; nothing when `pid` cannot be read.
std::optional<double> tree_cpu_seconds(pid_t pid);

}  // namespace kelstats::bench
