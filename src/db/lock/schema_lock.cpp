#include "db/lock/schema_lock.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "core/log.hpp"
#include "core/try.hpp"
#include "db/log_targets.hpp"
#include "db/sharing/wait.hpp"

namespace kelstats::db {

namespace {

namespace log = core::log;

// Connects again for the next look, as long as patience lasts: a full server is waited for here
// too.
tl::expected<std::shared_ptr<Engine>, core::Error> connect_again(
    const core::Config& config, const std::vector<std::string>& sockets, const Wait& wait) {
    const std::vector<std::string_view> candidates(sockets.begin(), sockets.end());
    return Engine::connect(
        config, candidates,
        std::max(std::chrono::duration_cast<std::chrono::milliseconds>(wait.left()),
                 std::chrono::milliseconds(1000)));
}

// What a waiting run's look finds: work left (true), none (false), or a lost connection, which
// changed nothing (a switchover, a proxy whose server has just gone): the run connects again
// and looks at its next try.
enum class Look { WorkLeft, Done, ConnectionLost };

tl::expected<Look, core::Error> look_at_work(Engine& engine, const WorkLeft& work_left,
                                             const Wait& wait) {
    auto left = work_left(engine);
    if (!left && left.error().failure() == core::DbFailure::ConnectionLost &&
        wait.left() > std::chrono::seconds::zero()) {
        return Look::ConnectionLost;
    }
    TRY_ASSIGN(const bool work, std::move(left));
    return work ? Look::WorkLeft : Look::Done;
}

// Says how the wait goes after a try that found the lock held; its failure once patience is out.
tl::expected<void, core::Error> say_held(Wait& wait, const lock::LockMechanism& lock) {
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
    return {};
}

void say_other_run_finished(const Wait& wait) {
    log::info(ENGINE_LOG_TARGET, "The other run has finished; going on",
              {log::number("waited_seconds", wait.waited_seconds())});
}

}  // namespace

SchemaLock::~SchemaLock() {
    // Null after release() or after a move, so the lock is given back once only. An error has
    // nowhere to go from a destructor; a caller that must know whether the lock held to the end
    // calls release() itself.
    if (mechanism_) {
        (void)mechanism_->release();
    }
}

tl::expected<void, core::Error> SchemaLock::release() {
    if (!mechanism_) {
        return {};
    }
    auto released = mechanism_->release();
    // Dropped even when the release failed: a second call, or the destructor, then finds nothing
    // to do and does not try again.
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
            TRY_ASSIGN(engine, connect_again(config, sockets, wait));
        }
        if (wait.waited() && work_left) {
            TRY_ASSIGN(const Look look, look_at_work(*engine, work_left, wait));
            if (look == Look::ConnectionLost) {
                engine.reset();
                wait.pause();
                continue;
            }
            if (look == Look::Done) {
                say_other_run_finished(wait);
                return LockedEngine{std::move(engine), std::nullopt, wait.elapsed()};
            }
        }
        TRY_ASSIGN(std::unique_ptr<lock::LockMechanism> mechanism,
                   engine->backend().schema_lock(*engine, config, patience.lease));
        auto taken = mechanism->try_take();
        if (!taken) {
            return tl::unexpected(core::Error::database(
                fmt::format("cannot take {}: {}", mechanism->describe(), taken.error().display())));
        }
        if (*taken) {
            if (wait.waited()) {
                say_other_run_finished(wait);
            } else {
                log::debug(ENGINE_LOG_TARGET, "Schema lock taken",
                           {log::display("lock", mechanism->describe())});
            }
            LockedEngine locked{std::move(engine), std::nullopt,
                                wait.waited() ? wait.elapsed() : Wait::Clock::duration::zero()};
            locked.lock.emplace(std::move(mechanism));
            return locked;
        }
        TRY(say_held(wait, *mechanism));
        // Nothing of the server's is held while the run pauses.
        mechanism.reset();
        if (!keeps_connection) {
            engine.reset();
        }
        wait.pause();
    }
}

}  // namespace kelstats::db
