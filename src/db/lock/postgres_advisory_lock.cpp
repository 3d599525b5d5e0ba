#include "db/lock/postgres_advisory_lock.hpp"

#include <fmt/format.h>

namespace kelstats::db::lock {

std::string PostgresAdvisoryLock::describe() const {
    return fmt::format("advisory lock {} of this database", SCHEMA_LOCK_KEY);
}

tl::expected<bool, core::Error> PostgresAdvisoryLock::try_take() {
    if (!holder_) {
        auto connected = Engine::connect(config_);
        if (!connected) {
            return tl::unexpected(std::move(connected.error()));
        }
        auto& engine = **connected;
        // A server that ends idle transactions after a while would end this one, and the
        // lock with it, while the run still works.
        for (const std::string_view sql :
             {"BEGIN", "SET LOCAL idle_in_transaction_session_timeout = 0"}) {
            if (auto r = engine.execute(sql); !r) {
                return tl::unexpected(std::move(r.error()));
            }
        }
        holder_ = std::move(*connected);
    }
    // A refused try leaves the transaction usable, so the next try reuses it.
    auto taken = holder_->fetch_i64(
        fmt::format("SELECT CASE WHEN pg_try_advisory_xact_lock({}) THEN 1::int8 ELSE 0::int8 END",
                    SCHEMA_LOCK_KEY));
    if (!taken) {
        holder_.reset();
        return tl::unexpected(std::move(taken.error()));
    }
    return *taken == 1;
}

tl::expected<void, core::Error> PostgresAdvisoryLock::release() {
    if (!holder_) {
        return {};
    }
    auto ended = holder_->execute("ROLLBACK");
    holder_.reset();
    if (!ended) {
        return tl::unexpected(std::move(ended.error()));
    }
    return {};
}

}  // namespace kelstats::db::lock
