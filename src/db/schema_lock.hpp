// One run of the tool at a time on a database. Servers that share a database are upgraded
// within seconds of each other by their package updates; without this, their runs would
// build and convert the same tables at the same time. Held from before the runner first looks
// at the database until after the last schema or identifier step, so a run that waited finds
// the work done and says so. How it is held depends on the back end (db/lock/); a run that
// ends in any way, killed included, never leaves it held for good.
#pragma once

#include <chrono>
#include <memory>

#include <tl/expected.hpp>

#include "core/config.hpp"
#include "core/error.hpp"
#include "db/engine.hpp"
#include "db/lock/galera_lease.hpp"
#include "db/lock/lock_mechanism.hpp"
#include "db/patience.hpp"

namespace kelstats::db {

struct LockPatience {
    std::chrono::seconds give_up = GIVE_UP_AFTER;  // past this, the run gives up
    std::chrono::milliseconds report_every = REPORT_EVERY;
    // The first pause before the lock is tried again; each later one is about twice as long,
    // up to `longest_pause`: a fleet's waiting runs ask the server less often, and the next of
    // them still goes on within about a second of the holder's end.
    std::chrono::milliseconds poll{200};
    lock::LeaseTiming lease{};
    std::chrono::milliseconds longest_pause{1000};
};

// The held lock; given back by release(), or at the latest when the object goes.
class SchemaLock {
  public:
    explicit SchemaLock(std::unique_ptr<lock::LockMechanism> mechanism)
        : mechanism_(std::move(mechanism)) {}
    SchemaLock(SchemaLock&&) = default;
    SchemaLock& operator=(SchemaLock&&) = delete;
    ~SchemaLock();

    // An error means the lock was not ours to the end (a cluster lease taken over).
    tl::expected<void, core::Error> release();

  private:
    std::unique_ptr<lock::LockMechanism> mechanism_;
};

// Waits for the database's schema lock, saying so at INFO when another run holds it, and
// takes it. `engine` is the run's connection and must outlive the lock.
tl::expected<SchemaLock, core::Error> take_schema_lock(Engine& engine, const core::Config& config,
                                                       const LockPatience& patience = {});

}  // namespace kelstats::db
