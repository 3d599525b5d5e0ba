// A schema change on a table that the service writes all the time. A statement that waits for
// a table's lock holds up every writer of that table that comes after it, for as long as it
// waits (PostgreSQL queues them behind it; MySQL's metadata locks do the same), and a report
// or a nightly dump may hold a table for an hour. So each such statement waits at most about a
// second here; when that is not enough, the writers queued behind it go through, the run says
// what holds the table, and the step is tried again after a growing, randomised pause, up to
// the same patience as the schema lock's. A step looks before it acts, so trying it again is
// harmless.
#pragma once

#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "core/error.hpp"
#include "db/engine.hpp"
#include "db/sharing/lock_holders.hpp"
#include "db/sharing/patience.hpp"

namespace kelstats::db {

// Whether `error` is that of a statement that gave up waiting for a lock (or a step that found
// the table held before it waited).
bool is_lock_timeout(const core::Error& error);

class TableChange {
  public:
    using Step = std::function<tl::expected<void, core::Error>()>;

    // Changes `table` (a fixed name), which exists.
    TableChange(Engine& engine, std::string_view table, const TableLockPatience& patience = {})
        : engine_(engine), table_(table), patience_(patience) {}

    // Runs `step` until it ends without a statement that timed out waiting for a lock: says at
    // INFO what holds the table when it first has to wait and every `report_every` after, and
    // past `give_up` fails naming the table and the holders. Any other failure ends it at once.
    tl::expected<void, core::Error> run(const Step& step, Awaited awaited = Awaited::TableLocks);

    // Executes the statements of a step on the table in order, each waiting at most
    // `statement_wait` for a lock; in one transaction where the back end's schema changes can
    // be (not on MySQL, where each commits on its own).
    tl::expected<void, core::Error> execute(std::span<const std::string> statements);
    tl::expected<void, core::Error> execute(const std::string& statement) {
        return execute(std::span<const std::string>(&statement, 1));
    }

    // What a step returns when it finds the table held before it starts (a concurrent index
    // build that would wait for the holders): run() waits and tries again, as for a timeout.
    core::Error held() const;

  private:
    tl::expected<void, core::Error> execute_sqlite(std::span<const std::string> statements);
    tl::expected<void, core::Error> execute_mysql(std::span<const std::string> statements);

    Engine& engine_;
    std::string table_;
    TableLockPatience patience_;
};

}  // namespace kelstats::db
