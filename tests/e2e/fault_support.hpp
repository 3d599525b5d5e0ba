// What the fault tests need besides the Sandbox: the SQLite file read with the sqlite3 client,
// a tmpfs of a chosen size that only this test process and its children see, and another
// program holding the database locked.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/fd.hpp"
#include "support/temp_dir.hpp"

namespace kelstats::test {

// Runs `sql` on the SQLite file `db` through the sqlite3 client, waiting up to 10 s for a
// lock: one line per row, columns separated by tabs. Throws std::runtime_error with the
// client's stderr when it fails.
std::string sqlite_query(const std::filesystem::path& db, std::string_view sql);

// The first line of what sqlite_query printed, without its line feed.
std::string sqlite_value(const std::filesystem::path& db, std::string_view sql);

// Moves this test process into a mount namespace of its own, with "/" private, so that what
// it mounts never reaches the host's mount table. Each ctest test is a process of its own, so
// the namespace ends with the test. Call it before starting any thread.
void enter_private_mount_namespace();

// A tmpfs limited to `bytes`, mounted on a fresh temporary directory; unmounted again by the
// destructor. Needs enter_private_mount_namespace() first.
class Tmpfs {
  public:
    explicit Tmpfs(std::uint64_t bytes);
    Tmpfs(const Tmpfs&) = delete;
    Tmpfs& operator=(const Tmpfs&) = delete;
    ~Tmpfs();

    const std::filesystem::path& path() const { return dir_.path(); }
    std::filesystem::path operator/(std::string_view name) const { return dir_ / name; }
    // Grows (or shrinks, down to what is in use) the file system in place.
    void resize(std::uint64_t bytes);

  private:
    TempDir dir_;
};

// The sqlite3 client in the middle of an exclusive transaction on `db`, as another program of
// the service may hold one: asked for the lock at construction, it waits up to 30 s for it;
// the transaction is rolled back and the client ends with the destructor.
class SqliteLockHolder {
  public:
    explicit SqliteLockHolder(const std::filesystem::path& db);
    SqliteLockHolder(const SqliteLockHolder&) = delete;
    SqliteLockHolder& operator=(const SqliteLockHolder&) = delete;
    ~SqliteLockHolder();

    // Whether the lock is held: waits until the client reports it, or gives up after
    // `limit` (or when the client could not get it and ended).
    bool wait_until_held(std::chrono::seconds limit);

  private:
    core::Fd input_;
    core::Fd output_;
    pid_t pid_ = -1;
    std::string seen_;
};

}  // namespace kelstats::test
