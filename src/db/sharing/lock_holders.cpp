/*
 * Asks the database server which other sessions may be keeping a table change waiting, and turns
 * the answer into readable text. describe_lock_holders() calls lock_holders(), which leaves the
 * choice of query to the engine's back end; the PostgreSQL and MySQL functions each run their SQL
 * and pass every row through session() for one line of text. Columns are read by position, so the
 * select lists and the column() indexes must change together. Nothing is kept between calls.
 */
#include "db/sharing/lock_holders.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/try.hpp"

namespace kelstats::db {

namespace {

// The value of column `i` of a row, or nothing when the row is shorter.
std::string_view column(const TextRow& row, std::size_t i) {
    return i < row.size() ? std::string_view(row[i].second) : std::string_view();
}

// "what (a, b, transaction open 12 s)", leaving out what is empty or hidden.
std::string session(std::string_view what, std::vector<std::string_view> details,
                    std::string_view open_seconds) {
    std::string text(what);
    std::string inside;
    for (const std::string_view detail : details) {
        // A missing detail can arrive as an empty view or as the text NULL; both are dropped with
        // their separator, so "app", "NULL", "user bob" gives "app, user bob".
        if (!detail.empty() && detail != "NULL") {
            inside += inside.empty() ? "" : ", ";
            inside += detail;
        }
    }
    const auto seconds = core::parse_integer<std::int64_t>(open_seconds);
    inside += inside.empty() ? "" : ", ";
    // A time that does not parse or is negative gets the fallback words, so the parentheses are
    // never empty.
    inside += seconds && *seconds >= 0 ? fmt::format("transaction open {} s", *seconds)
                                       : std::string("details hidden from this user");
    return fmt::format("{} ({})", text, inside);
}

using Holders = tl::expected<std::vector<std::string>, core::Error>;

}  // namespace

Holders postgres_lock_holders(Engine& engine, std::string_view table, Awaited awaited,
                              std::chrono::seconds open_for) {
    // A change of the table's definition waits for every lock on it. A concurrent build waits
    // only for the writers' and the schema changes' locks, but also for every transaction that
    // holds a snapshot older than its own (a dump's); autovacuum and the like it passes over.
    const bool build = awaited == Awaited::TableLocksAndSnapshots;
    // For a build, a session that merely reads the table drops out of the lock test and is listed
    // only if it has a snapshot.
    const std::string_view modes =
        build ? " AND l.mode NOT IN ('AccessShareLock', 'RowShareLock')" : "";
    // This goes outside the lock subquery, so it also matches sessions that hold no lock on this
    // table.
    const std::string_view snapshots = build ? " OR a.backend_xmin IS NOT NULL" : "";
    // to_regclass gives NULL for an unknown table, which matches no lock instead of failing the
    // query. The longest open transactions come first.
    const std::string sql = fmt::format(
        "SELECT a.pid, a.application_name, a.state, a.usename, EXTRACT(EPOCH FROM "
        "clock_timestamp() - a.xact_start)::bigint FROM pg_stat_activity a WHERE a.pid <> "
        "pg_backend_pid() AND a.datname = current_database() AND a.backend_type = 'client "
        "backend' AND (a.pid IN (SELECT l.pid FROM pg_locks l WHERE l.locktype = 'relation' AND "
        "l.granted AND l.relation = to_regclass($1){}){}) AND (a.xact_start IS NULL OR "
        "a.xact_start <= clock_timestamp() - make_interval(secs => $2::float8)) ORDER BY "
        "a.xact_start NULLS LAST, a.pid",
        modes, snapshots);
    const SqlParam params[] = {SqlParam::Text(std::string(table)), SqlParam::Int(open_for.count())};
    TRY_ASSIGN(const std::vector<TextRow> rows, engine.fetch_rows(sql, params));
    std::vector<std::string> holders;
    for (const TextRow& row : rows) {
        // A named local, because session() receives views that must outlive the call.
        const std::string user =
            column(row, 3).empty() ? std::string() : fmt::format("user {}", column(row, 3));
        holders.push_back(session(fmt::format("pid {}", column(row, 0)),
                                  {column(row, 1), column(row, 2), user}, column(row, 4)));
    }
    return holders;
}

Holders mysql_lock_holders(Engine& engine, std::string_view table, std::chrono::seconds open_for) {
    // Shared by both queries below, so that the same column indexes fit whichever one answered.
    constexpr std::string_view kColumns =
        "p.ID, p.USER, p.HOST, p.COMMAND, TIMESTAMPDIFF(SECOND, t.trx_started, NOW())";
    // The metadata locks, where the server's plugin shows them; otherwise every transaction
    // open that long, any of which may hold the table.
    const SqlParam named[] = {SqlParam::Text(std::string(table))};
    // DISTINCT folds the several metadata locks one session can have on the table into one row.
    // The LEFT JOIN keeps sessions that have no InnoDB transaction.
    auto rows = engine.fetch_rows(
        fmt::format("SELECT DISTINCT {} FROM information_schema.METADATA_LOCK_INFO m JOIN "
                    "information_schema.PROCESSLIST p ON p.ID = m.THREAD_ID LEFT JOIN "
                    "information_schema.INNODB_TRX t ON t.trx_mysql_thread_id = p.ID WHERE "
                    "m.TABLE_SCHEMA = DATABASE() AND m.TABLE_NAME = ? AND p.ID <> CONNECTION_ID()",
                    kColumns),
        named);
    std::string_view maybe;
    // Any failure of the first query leads here, but an empty result does not: that counts as an
    // answer.
    if (!rows) {
        const SqlParam seconds[] = {SqlParam::Int(open_for.count())};
        rows = engine.fetch_rows(
            fmt::format("SELECT {} FROM information_schema.INNODB_TRX t JOIN "
                        "information_schema.PROCESSLIST p ON p.ID = t.trx_mysql_thread_id WHERE "
                        "p.ID <> CONNECTION_ID() AND t.trx_started <= NOW() - INTERVAL ? SECOND "
                        "ORDER BY t.trx_started, p.ID",
                        kColumns),
            seconds);
        // The second query never names the table, so each of its lines carries this caveat; after
        // the first query it stays empty and session() skips it.
        maybe = "may hold it";
    }
    if (!rows) {
        // Reached only when both queries failed; the error is the second one's, which replaced the
        // first.
        return tl::unexpected(std::move(rows.error()));
    }
    std::vector<std::string> holders;
    for (const TextRow& row : *rows) {
        const std::string account = column(row, 1).empty()
                                        ? std::string()
                                        : fmt::format("{}@{}", column(row, 1), column(row, 2));
        holders.push_back(session(fmt::format("connection {}", column(row, 0)),
                                  {account, column(row, 3), maybe}, column(row, 4)));
    }
    return holders;
}

Holders lock_holders(Engine& engine, std::string_view table, Awaited awaited,
                     std::chrono::seconds open_for) {
    return engine.backend().lock_holders(engine, table, awaited, open_for);
}

std::string describe_lock_holders(Engine& engine, std::string_view table, Awaited awaited,
                                  std::chrono::seconds open_for) {
    const auto holders = lock_holders(engine, table, awaited, open_for);
    // A failed lookup becomes part of the text, so that TableChange::run can still log its wait or
    // report giving up.
    if (!holders) {
        return fmt::format("not known ({})", holders.error().display());
    }
    if (holders->empty()) {
        return "no session this user can see";
    }
    std::string text;
    for (const std::string& holder : *holders) {
        text += text.empty() ? "" : "; ";
        text += holder;
    }
    return text;
}

}  // namespace kelstats::db
