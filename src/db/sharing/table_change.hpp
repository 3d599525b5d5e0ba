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
#include "db/engine/engine.hpp"
#include "db/sharing/lock_holders.hpp"
#include "db/sharing/patience.hpp"

namespace kelstats::db {

// Whether `error` is that of a statement that gave up waiting for a lock (or a step that found
// the table held before it waited).
bool is_lock_timeout(const core::Error& error);

// The error of a change that found the database otherwise than the look that decided it.
core::Error stale(std::string_view what);

class TableChange {
  public:
    using Step = std::function<tl::expected<void, core::Error>()>;
    // Checks again, right before the change acts, what the step's look found: a stale() error
    // when it no longer holds.
    using Check = std::function<tl::expected<void, core::Error>()>;

    // Changes `table` (a fixed name), which exists.
    TableChange(Engine& engine, std::string_view table, const TableLockPatience& patience = {})
        : engine_(engine), table_(table), patience_(patience) {}

    // Runs `step` until it ends without a statement that timed out waiting for a lock: says at
    // INFO what holds the table when it first has to wait and every `report_every` after, and
    // past `give_up` fails naming the table and the holders. A step whose change found the
    // database changed since its look, or was undone by the server to let another through, is
    // run again, to look afresh, a few times. Any other failure ends it at once.
    [[nodiscard]] tl::expected<void, core::Error> run(const Step& step,
                                                      Awaited awaited = Awaited::TableLocks);

    // Executes the statements of a step on the table in order, each waiting at most
    // `statement_wait` for a lock; in one transaction where the back end's schema changes can
    // be (not on MySQL, where each commits on its own). `check`, when given, runs first in that
    // transaction, once the table is locked where the back end locks it (PostgreSQL), so that
    // nothing can change what it checks before the statements act; on MySQL right before them.
    [[nodiscard]] tl::expected<void, core::Error> execute(std::span<const std::string> statements,
                                                          const Check& check = nullptr);
    [[nodiscard]] tl::expected<void, core::Error> execute(const std::string& statement,
                                                          const Check& check = nullptr) {
        return execute(std::span<const std::string>(&statement, 1), check);
    }

    // What a step returns when it finds the table held before it starts (a concurrent index
    // build that would wait for the holders): run() waits and tries again, as for a timeout.
    core::Error held() const;

  private:
    Engine& engine_;
    std::string table_;
    TableLockPatience patience_;
};

// The statements of a change on each back end, as TableChange::execute says, each waiting at most
// `statement_wait` for a lock; for the back-end objects' change_table().
[[nodiscard]] tl::expected<void, core::Error> change_postgres_table(
    Engine& engine, std::string_view table, std::span<const std::string> statements,
    const Backend::Check& check, std::chrono::milliseconds statement_wait);
[[nodiscard]] tl::expected<void, core::Error> change_sqlite_table(
    Engine& engine, std::string_view table, std::span<const std::string> statements,
    const Backend::Check& check, std::chrono::milliseconds statement_wait);
[[nodiscard]] tl::expected<void, core::Error> change_mysql_table(
    Engine& engine, std::string_view table, std::span<const std::string> statements,
    const Backend::Check& check, std::chrono::milliseconds statement_wait);

}  // namespace kelstats::db
