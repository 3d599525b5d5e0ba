// PostgreSQL: an advisory lock (advisory locks are per database) taken with
// pg_try_advisory_xact_lock inside a transaction that a second connection of the tool keeps
// open for the whole run. A session-level lock would do on a direct connection, but behind a
// pooler in transaction mode it would be taken on one server connection and stay there after
// the pooler hands that connection to someone else; an open transaction keeps its server
// connection in every pooling mode. Whatever ends the run ends the transaction, and the
// server frees the lock with it.
#pragma once

#include <cstdint>
#include <memory>

#include "core/config.hpp"
#include "db/engine.hpp"
#include "db/lock/lock_mechanism.hpp"

namespace kelstats::db::lock {

// The key, derived from a fixed name, so that every release of the tool uses the same one.
inline constexpr std::int64_t SCHEMA_LOCK_KEY =
    static_cast<std::int64_t>(name_hash("kel_create_db schema"));

class PostgresAdvisoryLock final : public LockMechanism {
  public:
    explicit PostgresAdvisoryLock(const core::Config& config) : config_(config) {}

    std::string describe() const override;
    tl::expected<bool, core::Error> try_take() override;
    tl::expected<void, core::Error> release() override;

  private:
    core::Config config_;
    std::shared_ptr<Engine> holder_;  // the connection whose open transaction holds the lock
};

}  // namespace kelstats::db::lock
