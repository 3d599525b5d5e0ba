// One run of the tool at a time on a database. Servers that share a database are upgraded
// within seconds of each other by their package updates; without this, their runs would
// build and convert the same tables at the same time. A run takes it only once it has seen
// that it has work to do, holds it until after its last schema or identifier step, and looks
// at the database afresh once it has it, so a run that waited finds the work done and says so.
// A waiting run tries the lock, and while another holds it, lets go of its connection and comes
// back after a pause, to look whether work is still left and try again: a fleet's waiting runs
// hold no connection slot of the server's between their looks. How the lock is held depends on
// the back end (db/lock/); a run that ends in any way, killed included, never leaves it held
// for good.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <tl/expected.hpp>

#include "core/config.hpp"
#include "core/error.hpp"
#include "db/engine/engine.hpp"
#include "db/lock/galera_lease.hpp"
#include "db/lock/lock_mechanism.hpp"
#include "db/sharing/patience.hpp"

namespace kelstats::db {

struct LockPatience {
    std::chrono::seconds give_up = GIVE_UP_AFTER;  // past this, the run gives up
    std::chrono::milliseconds report_every = REPORT_EVERY;
    // The first pause before the lock is tried again; each later one is about twice as long,
    // up to `longest_pause`. Each look of a waiting run is a connection of the server's: behind
    // a long conversion a fleet's waiters look every few seconds, not every second (about a
    // thousand connections a second for a thousand waiters). Once the work is done they all end
    // at their next look, so the longer pause delays each of them once, not one after another.
    std::chrono::milliseconds poll{200};
    lock::LeaseTiming lease{};
    std::chrono::milliseconds longest_pause{5000};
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
    [[nodiscard]] tl::expected<void, core::Error> release();

  private:
    std::unique_ptr<lock::LockMechanism> mechanism_;
};

// What a run goes on with: its connection, and the lock on it, or no lock when another run did
// the work while this one waited. The lock is given back before the connection goes.
struct LockedEngine {
    std::shared_ptr<Engine> engine;
    std::optional<SchemaLock> lock;
    // How long the run waited for another run's lock; zero when it was free.
    std::chrono::steady_clock::duration waited{0};
};

// After a wait, whether the run still has work to do; it only looks.
using WorkLeft = std::function<tl::expected<bool, core::Error>(Engine&)>;

// Waits for the database's schema lock, saying so at INFO when another run holds it, and
// takes it on the run's connection `engine`, opened from `config`. While it waits it connects
// again for each look (an SQLite run keeps its connection, which holds no slot), and once it
// has waited, it stops waiting when `work_left` (if given) finds nothing left.
[[nodiscard]] tl::expected<LockedEngine, core::Error> take_schema_lock(
    std::shared_ptr<Engine> engine, const core::Config& config, const LockPatience& patience = {},
    const WorkLeft& work_left = nullptr);

}  // namespace kelstats::db
