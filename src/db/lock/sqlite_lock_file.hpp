// SQLite: an exclusive flock on a file beside the database. Not the database file itself:
// SQLite locks it with fcntl byte ranges, and on NFS the kernel emulates flock with the same
// fcntl locks, so a flock there would fight SQLite's own. The name ends in neither
// "-journal", "-wal", "-shm", "-mj…" nor is it the ".lock" of SQLite's dot-file locking.
// The kernel drops the lock with the process, however it ends.
#pragma once

#include <filesystem>
#include <optional>

#include "core/lock_file.hpp"
#include "db/lock/lock_mechanism.hpp"

namespace kelstats::db::lock {

inline constexpr std::string_view SQLITE_LOCK_SUFFIX = ".kel-create-db.lock";

class SqliteLockFile final : public LockMechanism {
  public:
    explicit SqliteLockFile(const std::filesystem::path& database);

    std::string describe() const override;
    [[nodiscard]] tl::expected<bool, core::Error> try_take() override;
    [[nodiscard]] tl::expected<void, core::Error> release() override;
    [[nodiscard]] tl::expected<std::optional<std::string>, core::Error> held_by_other() override;

  private:
    std::filesystem::path path_;
    std::optional<core::HeldLock> held_;
};

}  // namespace kelstats::db::lock
