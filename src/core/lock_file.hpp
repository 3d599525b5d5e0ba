// An exclusive advisory lock (flock) on a lock file shared with other programs, taken with
// bounded patience and held until the owning object goes out of scope.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>
#include <system_error>

#include <tl/expected.hpp>

#include "core/fd.hpp"

namespace kelstats::core {

// How long to keep trying while another process holds the lock: `attempts` tries, `pause`
// apart.
struct LockPatience {
    int attempts = 50;
    std::chrono::milliseconds pause{100};
};

// Why the lock could not be had. `cause` is the OS error of Open and Lock; a Busy lock was
// still held by another process after the last attempt.
struct LockError {
    enum class Kind { Open, Lock, Busy };
    Kind kind;
    std::error_code cause;
};

// The held lock: released, and the file closed, when the object goes. The lock file itself
// is never removed, since another program may be waiting on it.
class HeldLock {
  public:
    explicit HeldLock(Fd fd) : fd_(std::move(fd)) {}
    HeldLock(HeldLock&&) = default;
    HeldLock& operator=(HeldLock&&) = delete;
    ~HeldLock();

  private:
    Fd fd_;
};

// Opens `path` (creating it with mode 0600) and locks it exclusively. A lock file found with
// wider bits is tightened to 0600; when that fails a warning is logged under `log_target`
// and the lock is taken all the same.
[[nodiscard]] tl::expected<HeldLock, LockError> take_lock(const std::filesystem::path& path,
                                                          std::string_view log_target,
                                                          LockPatience patience = {});

}  // namespace kelstats::core
