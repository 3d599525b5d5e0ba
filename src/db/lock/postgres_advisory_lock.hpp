// PostgreSQL: an advisory lock (advisory locks are per database). On a connection of the
// server's own it is a session lock of the run's one connection, taken with
// pg_try_advisory_lock, and freed when the run gives it back or its connection ends. Behind a
// pooler a session lock would stay on the server connection the pooler hands to the next
// client, so there the lock is taken with pg_try_advisory_xact_lock inside a transaction that a
// second connection keeps open for the rest of the run: an open transaction keeps its server
// connection in every pooling mode. Whatever ends the run ends the session or the
// transaction, and the server frees the lock with it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "core/config.hpp"
#include "db/engine/engine.hpp"
#include "db/lock/lock_mechanism.hpp"

namespace kelstats::db::lock {

// The key, derived from a fixed name, so that every release of the tool uses the same one.
inline constexpr std::int64_t SCHEMA_LOCK_KEY =
    static_cast<std::int64_t>(name_hash("kel_create_db schema"));

// Whether the session is the server's own rather than a pooler's, which may run the next
// transaction on another server connection: the backend at the start of the connection is the
// one serving it now. Always so on the other back ends.
[[nodiscard]] tl::expected<bool, core::Error> session_is_servers(Engine& engine);

class PostgresAdvisoryLock final : public LockMechanism {
  public:
    // `engine` is the run's connection and must outlive the lock.
    PostgresAdvisoryLock(Engine& engine, const core::Config& config)
        : engine_(engine), config_(config) {}

    std::string describe() const override;
    [[nodiscard]] tl::expected<bool, core::Error> try_take() override;
    [[nodiscard]] tl::expected<void, core::Error> release() override;
    [[nodiscard]] tl::expected<std::optional<std::string>, core::Error> held_by_other() override;

  private:
    [[nodiscard]] tl::expected<bool, core::Error> try_take_in_transaction();

    Engine& engine_;
    core::Config config_;
    std::optional<bool> pooled_;      // found at the first try
    bool held_ = false;               // by the run's own session
    std::shared_ptr<Engine> holder_;  // behind a pooler: the connection whose transaction holds it
};

}  // namespace kelstats::db::lock
