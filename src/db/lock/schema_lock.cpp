#include "db/lock/schema_lock.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "core/log.hpp"
#include "db/log_targets.hpp"
#include "db/sharing/wait.hpp"

namespace kelstats::db {

namespace {

namespace log = core::log;

}  // namespace

SchemaLock::~SchemaLock() {
    if (mechanism_) {
        (void)mechanism_->release();
    }
}

tl::expected<void, core::Error> SchemaLock::release() {
    if (!mechanism_) {
        return {};
    }
    auto released = mechanism_->release();
    mechanism_.reset();
    if (released) {
        log::debug(ENGINE_LOG_TARGET, "Schema lock released");
    }
    return released;
}

tl::expected<LockedEngine, core::Error> take_schema_lock(std::shared_ptr<Engine> engine,
                                                         const core::Config& config,
                                                         const LockPatience& patience,
                                                         const WorkLeft& work_left) {
    // A run comes back after a pause rather than blocking in a lock call: a session blocked in
    // one is a transaction that PostgreSQL's concurrent index builds wait for, and the run
    // holding the lock may be building one. The pauses grow and are spread at random, so that a
    // fleet's runs waiting for one holder do not all come back at once.
    Wait wait(patience.give_up, patience.report_every, patience.poll, patience.longest_pause);
    const std::vector<std::string> sockets = engine->socket_candidates();
    const bool keeps_connection = engine->backend().keeps_connection_while_waiting();
    while (true) {
        if (!engine) {
            // As long as patience lasts: a full server is waited for here too.
            const std::vector<std::string_view> candidates(sockets.begin(), sockets.end());
            auto connected = Engine::connect(
                config, candidates,
                std::max(std::chrono::duration_cast<std::chrono::milliseconds>(wait.left()),
                         std::chrono::milliseconds(1000)));
            if (!connected) {
                return tl::unexpected(std::move(connected.error()));
            }
            engine = std::move(*connected);
        }
        // A look that lost its connection (a switchover, a proxy whose server has just gone)
        // changed nothing: the run connects again at its next try.
        const auto lost = [](const core::Error& error) {
            return error.failure() == core::DbFailure::ConnectionLost;
        };
        if (wait.waited() && work_left) {
            auto left = work_left(*engine);
            if (!left && lost(left.error()) && wait.left() > std::chrono::seconds::zero()) {
                engine.reset();
                wait.pause();
                continue;
            }
            if (!left) {
                return tl::unexpected(std::move(left.error()));
            }
            if (!*left) {
                log::info(ENGINE_LOG_TARGET, "The other run has finished; going on",
                          {log::number("waited_seconds", wait.waited_seconds())});
                return LockedEngine{std::move(engine), std::nullopt};
            }
        }
        auto mechanism = engine->backend().schema_lock(*engine, config, patience.lease);
        if (!mechanism) {
            return tl::unexpected(std::move(mechanism.error()));
        }
        lock::LockMechanism& lock = **mechanism;
        auto taken = lock.try_take();
        if (!taken) {
            return tl::unexpected(core::Error::database(
                fmt::format("cannot take {}: {}", lock.describe(), taken.error().display())));
        }
        if (*taken) {
            if (wait.waited()) {
                log::info(ENGINE_LOG_TARGET, "The other run has finished; going on",
                          {log::number("waited_seconds", wait.waited_seconds())});
            } else {
                log::debug(ENGINE_LOG_TARGET, "Schema lock taken",
                           {log::display("lock", lock.describe())});
            }
            LockedEngine locked{std::move(engine), std::nullopt};
            locked.lock.emplace(std::move(*mechanism));
            return locked;
        }
        switch (wait.failed_try()) {
            case Wait::Say::Begun:
                log::info(ENGINE_LOG_TARGET,
                          "Waiting for another run of kel-create-db on this database to finish",
                          {log::display("lock", lock.describe())});
                break;
            case Wait::Say::Still:
                log::info(ENGINE_LOG_TARGET, "Still waiting for another run of kel-create-db",
                          {log::number("waited_seconds", wait.waited_seconds())});
                break;
            case Wait::Say::GivenUp:
                return tl::unexpected(core::Error::database(fmt::format(
                    "gave up after {} s waiting for another run of kel-create-db to release {}",
                    wait.waited_seconds(), lock.describe())));
            case Wait::Say::Nothing:
                break;
        }
        // Nothing of the server's is held while the run pauses.
        mechanism->reset();
        if (!keeps_connection) {
            engine.reset();
        }
        wait.pause();
    }
}

}  // namespace kelstats::db
