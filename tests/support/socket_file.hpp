// A socket file of the kind a database server leaves, for tests of socket discovery.
#pragma once

#include <filesystem>

namespace kelstats::test {

// Binds a new unix socket to `path` and closes it: the file stays, nothing listens on it, so
// a connection through it is refused. Fails the current test when it cannot.
void make_socket(const std::filesystem::path& path);

}  // namespace kelstats::test
