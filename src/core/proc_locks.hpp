// Who holds a lock on a file, as the kernel lists its locks in /proc/locks: read only, so that
// asking never takes, and never waits for, the lock it asks about.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/error.hpp"

namespace kelstats::core {

// One granted lock of the listing.
struct FileLock {
    std::string type;  // "FLOCK", "POSIX", "OFDLCK"
    std::string mode;  // "READ" or "WRITE"
    std::int64_t pid = 0;
};

// The granted locks of the listing `text` on the file with the device (major, minor) and inode
// given; waiters ("->" lines) are not holders.
std::vector<FileLock> locks_on(std::string_view text, unsigned major, unsigned minor,
                               std::uint64_t inode);

// The granted locks on `path` held by processes other than this one; none when the file does
// not exist.
[[nodiscard]] tl::expected<std::vector<FileLock>, Error> file_locks(
    const std::filesystem::path& path,
    const std::filesystem::path& listing = std::filesystem::path("/proc/locks"));

}  // namespace kelstats::core
