/*
 * Takes an exclusive flock and hands it out as a HeldLock that gives it up on destruction.
 * take_lock opens or creates the file, tightens its mode, then tries without blocking, pausing
 * between tries until its patience runs out. The lock belongs to the open file description, so the
 * Fd is moved into HeldLock to keep it alive.
 */
#include "core/lock_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>

#include "core/error.hpp"
#include "core/log.hpp"

namespace kelstats::core {

namespace {

void pause_for(std::chrono::milliseconds pause) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(pause).count();
    timespec left{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    // nanosleep writes the unslept time back into `left`, so a pause broken by a signal resumes
    // instead of starting over.
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace

HeldLock::~HeldLock() {
    // A moved-from HeldLock holds no descriptor and unlocks nothing. Otherwise the unlock runs
    // before the member Fd closes the file.
    if (fd_) {
        ::flock(fd_.get(), LOCK_UN);
    }
}

tl::expected<HeldLock, LockError> take_lock(const std::filesystem::path& path,
                                            std::string_view log_target, LockPatience patience) {
    // O_CLOEXEC keeps a program started by exec from inheriting the descriptor, and the lock with
    // it.
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) {
        return tl::unexpected(LockError{LockError::Kind::Open, last_os_error()});
    }
    // A lock file found with wider bits is tightened; the lock still works without it.
    int rc = 0;
    while ((rc = ::chmod(path.c_str(), 0600)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
        const std::string error = describe(last_os_error());
        log::warn(log_target, "Failed to tighten lock file permissions to 0600",
                  {log::value("path", path.string()), log::display("error", error)});
    }
    for (int attempt = 1; attempt <= patience.attempts; ++attempt) {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
            return HeldLock(std::move(fd));
        }
        // Another holder or a signal uses up one attempt; other errors will not pass by waiting
        // and end the loop.
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return tl::unexpected(LockError{LockError::Kind::Lock, last_os_error()});
        }
        // No pause follows the last attempt: the default patience makes 50 tries with 49 pauses of
        // 100 ms, about 4.9 seconds.
        if (attempt < patience.attempts) {
            pause_for(patience.pause);
        }
    }
    return tl::unexpected(LockError{LockError::Kind::Busy, {}});
}

}  // namespace kelstats::core
