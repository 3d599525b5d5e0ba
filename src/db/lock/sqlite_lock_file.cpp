#include "db/lock/sqlite_lock_file.hpp"

#include <fmt/format.h>

#include "core/proc_locks.hpp"
#include "core/text.hpp"
#include "db/log_targets.hpp"

namespace kelstats::db::lock {

SqliteLockFile::SqliteLockFile(const std::filesystem::path& database)
    : path_(database.string() + std::string(SQLITE_LOCK_SUFFIX)) {}

std::string SqliteLockFile::describe() const {
    return fmt::format("lock file {}", core::quoted(path_.string()));
}

tl::expected<bool, core::Error> SqliteLockFile::try_take() {
    auto taken = core::take_lock(path_, ENGINE_LOG_TARGET, {1, {}});
    if (taken) {
        held_.emplace(std::move(*taken));
        return true;
    }
    // A lock held elsewhere is an answer, not a failure: false lets take_schema_lock pause and
    // retry, while an error ends its wait.
    if (taken.error().kind == core::LockError::Kind::Busy) {
        return false;
    }
    return tl::unexpected(core::Error::database(
        fmt::format("cannot lock {}: {}", describe(), core::describe(taken.error().cause))));
}

tl::expected<void, core::Error> SqliteLockFile::release() {
    // Resetting an empty optional does nothing, so this succeeds without a lock too.
    held_.reset();
    return {};
}

tl::expected<std::optional<std::string>, core::Error> SqliteLockFile::held_by_other() {
    // The kernel's list, not a try of our own: a try would take the lock for a moment, and a
    // run starting then would wait for a plan.
    auto locks = core::file_locks(path_);
    if (!locks) {
        return tl::unexpected(core::Error::database(
            fmt::format("cannot tell who holds {}: {}", describe(), locks.error().display())));
    }
    for (const core::FileLock& lock : *locks) {
        if (lock.type == "FLOCK") {
            return fmt::format("process {}", lock.pid);
        }
    }
    return std::nullopt;
}

}  // namespace kelstats::db::lock
