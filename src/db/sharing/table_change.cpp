#include "db/sharing/table_change.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "core/log.hpp"
#include "core/try.hpp"
#include "db/engine/session_setting.hpp"
#include "db/log_targets.hpp"
#include "db/sharing/wait.hpp"

namespace kelstats::db {

namespace {

namespace log = core::log;

// A server setting as read, kept only when it is a plain number, so that it can go back into
// SQL text.
std::optional<std::string> plain_number(std::string_view text) {
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string_view::npos) {
        return std::nullopt;
    }
    return std::string(text);
}

// `check`, when given, then `statements` in order, up to the first failure.
tl::expected<void, core::Error> checked_statements(Engine& engine,
                                                   std::span<const std::string> statements,
                                                   const TableChange::Check& check) {
    if (check) {
        TRY(check());
    }
    for (const std::string& sql : statements) {
        TRY(engine.execute(sql));
    }
    return {};
}

// A change that found the table otherwise than its look, or that the server undid to let
// another through (a deadlock), changed nothing: the step looks and tries again, twice at
// most (`again` counts the times before).
bool looks_again(const tl::expected<void, core::Error>& done, int& again) {
    return !done &&
           (done.error().failure() == core::DbFailure::Stale ||
            done.error().failure() == core::DbFailure::Aborted) &&
           ++again < 3;
}

}  // namespace

core::Error stale(std::string_view what) {
    return core::Error::database(fmt::format("{} changed since the run looked", what),
                                 core::DbFailure::Stale);
}

bool is_lock_timeout(const core::Error& error) {
    return error.failure() == core::DbFailure::LockTimeout ||
           error.failure() == core::DbFailure::Busy;
}

core::Error TableChange::held() const {
    return core::Error::database(fmt::format("{} is held by another client", table_),
                                 core::DbFailure::LockTimeout);
}

tl::expected<void, core::Error> TableChange::run(const Step& step, Awaited awaited) {
    // Every other statement of a run on SQLite fails once the file has been locked for the
    // busy timeout, and the next run goes on from there; a change does too, after as long,
    // rather than wait half an hour for a program that holds the whole file.
    const std::optional<std::chrono::seconds> limit = engine_.backend().statement_limit();
    const std::chrono::seconds give_up =
        limit ? std::min(patience_.give_up, *limit) : patience_.give_up;
    Wait wait(give_up, patience_.report_every, patience_.first_pause, patience_.longest_pause);
    const auto holders = [&] {
        const auto open_for = std::chrono::ceil<std::chrono::seconds>(patience_.statement_wait);
        return describe_lock_holders(engine_, table_, awaited, open_for);
    };
    int again = 0;
    while (true) {
        auto done = step();
        if (looks_again(done, again)) {
            log::debug(
                ENGINE_LOG_TARGET, "Looking again before changing a table",
                {log::display("table", table_), log::display("reason", done.error().display())});
            continue;
        }
        const bool waited_out = !done && is_lock_timeout(done.error());
        if (!waited_out) {
            if (wait.waited() && patience_.record != nullptr) {
                patience_.record->waited_for_table(wait.elapsed());
            }
            if (done && wait.waited()) {
                log::info(ENGINE_LOG_TARGET, "The table is free; going on",
                          {log::display("table", table_),
                           log::number("waited_seconds", wait.waited_seconds())});
            }
            return done;
        }
        switch (wait.failed_try()) {
            case Wait::Say::Begun:
                log::info(ENGINE_LOG_TARGET, "Waiting for other clients to let go of a table",
                          {log::display("table", table_), log::value("held_by", holders())});
                break;
            case Wait::Say::Still:
                log::info(ENGINE_LOG_TARGET, "Still waiting for the table",
                          {log::display("table", table_),
                           log::number("waited_seconds", wait.waited_seconds()),
                           log::value("held_by", holders())});
                break;
            case Wait::Say::GivenUp:
                if (patience_.record != nullptr) {
                    patience_.record->waited_for_table(wait.elapsed());
                }
                if (limit) {
                    return done;
                }
                return tl::unexpected(core::Error::database(fmt::format(
                    "gave up after {} s waiting for other clients to let go of {}, held by: {}",
                    wait.waited_seconds(), table_, holders())));
            case Wait::Say::Nothing:
                break;
        }
        wait.pause();
    }
}

tl::expected<void, core::Error> TableChange::execute(std::span<const std::string> statements,
                                                     const Check& check) {
    return engine_.backend().change_table(engine_, table_, statements, check,
                                          patience_.statement_wait);
}

tl::expected<void, core::Error> change_postgres_table(Engine& engine, std::string_view table,
                                                      std::span<const std::string> statements,
                                                      const Backend::Check& check,
                                                      std::chrono::milliseconds statement_wait) {
    return engine.transaction(
        check ? TransactionKind::Checked : TransactionKind::Plain,
        [&]() -> tl::expected<void, core::Error> {
            // SET LOCAL ends with the transaction, so that a pooler never hands the setting to
            // another client with the server connection.
            TRY(engine.execute(fmt::format("SET LOCAL lock_timeout = {}", statement_wait.count())));
            if (check) {
                // Taken before the transaction's first read, which fixes what it sees: the check
                // then sees every change committed before the lock, and none can come after. The
                // strongest mode, which every change here takes anyway, so that no later
                // statement waits to take a stronger one.
                TRY(engine.execute(fmt::format("LOCK TABLE {} IN ACCESS EXCLUSIVE MODE", table)));
                if (auto r = check(); !r) {
                    return r;
                }
            }
            for (const std::string& sql : statements) {
                TRY(engine.execute(sql));
            }
            return {};
        });
}

tl::expected<void, core::Error> change_sqlite_table(Engine& engine, std::string_view /*table*/,
                                                    std::span<const std::string> statements,
                                                    const Backend::Check& check,
                                                    std::chrono::milliseconds statement_wait) {
    // The wait is the connection's busy timeout; a writer that waits to commit holds the
    // database's pending lock meanwhile, which keeps every other program out too.
    TRY_ASSIGN(const std::int64_t usual, engine.fetch_i64("PRAGMA busy_timeout"));
    // The checked kind takes the file's write lock first, within the same wait.
    const auto change = [&] {
        return engine.transaction(check ? TransactionKind::Checked : TransactionKind::Plain,
                                  [&] { return checked_statements(engine, statements, check); });
    };
    return with_setting(engine, fmt::format("PRAGMA busy_timeout = {}", statement_wait.count()),
                        fmt::format("PRAGMA busy_timeout = {}", usual), change);
}

tl::expected<void, core::Error> change_mysql_table(Engine& engine, std::string_view /*table*/,
                                                   std::span<const std::string> statements,
                                                   const Backend::Check& check,
                                                   std::chrono::milliseconds statement_wait) {
    // Each DDL statement commits on its own, so the session's waits are shortened around them
    // and put back after: the metadata locks' wait and InnoDB's row locks' (a DELETE).
    TRY_ASSIGN(const std::vector<TextRow> rows,
               engine.fetch_rows("SELECT CAST(@@SESSION.lock_wait_timeout AS CHAR), "
                                 "CAST(@@SESSION.innodb_lock_wait_timeout AS CHAR)"));
    std::optional<std::string> metadata, row;
    if (rows.size() == 1 && rows.front().size() == 2) {
        metadata = plain_number(rows.front()[0].second);
        row = plain_number(rows.front()[1].second);
    }
    if (!metadata || !row) {
        return tl::unexpected(core::Error::database("cannot read the session's lock waits"));
    }
    const auto wait = std::chrono::ceil<std::chrono::seconds>(statement_wait).count();
    return with_setting(
        engine,
        fmt::format("SET SESSION lock_wait_timeout = {0}, innodb_lock_wait_timeout = {0}", wait),
        fmt::format("SET SESSION lock_wait_timeout = {}, innodb_lock_wait_timeout = {}", *metadata,
                    *row),
        [&] { return checked_statements(engine, statements, check); });
}

}  // namespace kelstats::db
