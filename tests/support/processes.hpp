// The processes of this machine as /proc shows them, for the tests and benchmarks that signal,
// slow or pin a server's processes.
#pragma once

#include <sys/types.h>

#include <string_view>
#include <vector>

namespace kelstats::test {

// The children of `parent`, as they are now.
std::vector<pid_t> children_of(pid_t parent);

// `root` and every process below it, as they are now.
std::vector<pid_t> process_tree(pid_t root);

// The child of `parent` whose command line begins with `title` (a PostgreSQL process's title,
// "postgres: walreceiver"); 0 when none.
pid_t child_titled(pid_t parent, std::string_view title);

}  // namespace kelstats::test
