#include "db/lock/postgres_advisory_lock.hpp"

#include <fmt/format.h>

#include "core/try.hpp"

namespace kelstats::db::lock {

tl::expected<bool, core::Error> session_is_servers(Engine& engine) {
    const auto* postgres = engine.connection_as<PostgresConnection>();
    if (postgres == nullptr) {
        return true;
    }
    TRY_ASSIGN(const std::int64_t serving, engine.fetch_i64("SELECT pg_backend_pid()::int8"));
    return serving == postgres->startup_backend_pid();
}

std::string PostgresAdvisoryLock::describe() const {
    return fmt::format("advisory lock {} of this database", SCHEMA_LOCK_KEY);
}

tl::expected<bool, core::Error> PostgresAdvisoryLock::try_take() {
    if (!pooled_) {
        TRY_ASSIGN(const bool own, session_is_servers(engine_));
        pooled_ = !own;
    }
    if (*pooled_) {
        return try_take_in_transaction();
    }
    // One statement on its own: a waiting run is never a transaction that another run's
    // concurrent index build would wait for.
    TRY_ASSIGN(const std::int64_t taken,
               engine_.fetch_i64(fmt::format(
                   "SELECT CASE WHEN pg_try_advisory_lock({}) THEN 1::int8 ELSE 0::int8 END",
                   SCHEMA_LOCK_KEY)));
    held_ = taken == 1;
    return held_;
}

tl::expected<bool, core::Error> PostgresAdvisoryLock::try_take_in_transaction() {
    if (!holder_) {
        TRY_ASSIGN(holder_, Engine::connect(config_));
    }
    if (auto r = holder_->execute("BEGIN"); !r) {
        holder_.reset();
        return tl::unexpected(std::move(r.error()));
    }
    // A DO block, not a SELECT: a balancing pooler (pgpool-II) may send a SELECT of a plain
    // transaction to a standby, where the lock would guard nothing; a DO block it always sends
    // to the primary. One that is not taken fails as a lock that is not available.
    auto taken = holder_->execute(
        fmt::format("DO $$BEGIN IF NOT pg_try_advisory_xact_lock({}) THEN RAISE EXCEPTION "
                    "'held by another run' USING ERRCODE = '55P03'; END IF; END$$",
                    SCHEMA_LOCK_KEY));
    if (!taken && taken.error().failure() != core::DbFailure::LockTimeout) {
        holder_.reset();
        return tl::unexpected(std::move(taken.error()));
    }
    if (taken) {
        // A server that ends idle transactions after a while would end this one, and the lock
        // with it, while the run still works. Sent last for a second reason: the server keeps
        // the last statement's portal, and with a query's portal its snapshot, until the next
        // one; a held snapshot would keep VACUUM from cleaning up behind the whole run, and
        // every concurrent index build (the run's own too) waiting for this transaction.
        if (auto r = holder_->execute("SET LOCAL idle_in_transaction_session_timeout = 0"); !r) {
            holder_.reset();
            return tl::unexpected(std::move(r.error()));
        }
        return true;
    }
    // A waiting run keeps no second connection: it would hold a slot of the server, or
    // behind a transaction pooler a server connection that the run it waits for may need.
    holder_.reset();
    return false;
}

tl::expected<std::optional<std::string>, core::Error> PostgresAdvisoryLock::held_by_other() {
    // A lock on a 64-bit key is listed with its high half as classid and its low half as objid,
    // and objsubid 1; session and transaction locks alike.
    const auto key = static_cast<std::uint64_t>(SCHEMA_LOCK_KEY);
    TRY_ASSIGN(const std::optional<std::string> pid,
               engine_.fetch_optional_text(fmt::format(
                   "SELECT l.pid::text FROM pg_locks l WHERE l.locktype = 'advisory' AND l.granted "
                   "AND l.database = (SELECT oid FROM pg_database WHERE datname = "
                   "current_database()) AND l.classid = {}::oid AND l.objid = {}::oid AND "
                   "l.objsubid = 1 AND l.pid <> pg_backend_pid() ORDER BY l.pid LIMIT 1",
                   key >> 32, key & 0xffffffffu)));
    if (!pid) {
        return std::nullopt;
    }
    return fmt::format("pid {}", *pid);
}

tl::expected<void, core::Error> PostgresAdvisoryLock::release() {
    if (held_) {
        held_ = false;
        TRY_ASSIGN(const std::int64_t given_back,
                   engine_.fetch_i64(fmt::format(
                       "SELECT CASE WHEN pg_advisory_unlock({}) THEN 1::int8 ELSE 0::int8 END",
                       SCHEMA_LOCK_KEY)));
        if (given_back != 1) {
            return tl::unexpected(core::Error::database(
                fmt::format("{} was no longer held by this run", describe())));
        }
        return {};
    }
    if (!holder_) {
        return {};
    }
    auto ended = holder_->execute("ROLLBACK");
    holder_.reset();
    TRY(std::move(ended));
    return {};
}

}  // namespace kelstats::db::lock
