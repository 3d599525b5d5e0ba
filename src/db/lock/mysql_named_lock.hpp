// MySQL and MariaDB: GET_LOCK on the tool's own connection. Lock names are server-wide, so
// the name carries the database's; the server frees the lock when the connection ends,
// however the run ends.
#pragma once

#include <string>

#include "db/engine/engine.hpp"
#include "db/lock/lock_mechanism.hpp"

namespace kelstats::db::lock {

// "kel_create_db." and the database name; a name too long for MySQL's 64-character limit on
// lock names ends in a hash of the database name instead.
std::string named_lock_name(std::string_view database);

class MysqlNamedLock final : public LockMechanism {
  public:
    // `engine` is the run's connection and must outlive the lock.
    MysqlNamedLock(Engine& engine, std::string name) : engine_(engine), name_(std::move(name)) {}

    std::string describe() const override;
    [[nodiscard]] tl::expected<bool, core::Error> try_take() override;
    [[nodiscard]] tl::expected<void, core::Error> release() override;
    [[nodiscard]] tl::expected<std::optional<std::string>, core::Error> held_by_other() override;

  private:
    Engine& engine_;
    std::string name_;
    bool held_ = false;
};

}  // namespace kelstats::db::lock
