// The governor history conversion done by the server itself: the SQL forms of the value
// conversions on each back end, whether an old table's columns allow them, and the table of
// uids its joins use.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "db/drivers/sqlite_type_bits.hpp"
#include "db/engine.hpp"
#include "db/migrations/versions/history_gov_rows.hpp"

namespace kelstats::db::migrations::versions::m_15fed017ca0b_add_uid_column {

// The uid of every (user name, server id) pair that has one, for the server's joins.
inline constexpr std::string_view kUids = "kel_stats2_history_gov_uids";

// On SQLite, a function of the tool's that gives the uid of a row's (user name, server id)
// pair, or NULL for none: `kelstats_pair_uid(username, server_id, ts)`.
inline constexpr std::string_view kPairUidFunction = "kelstats_pair_uid";

// `a` and `b` hold the same value, NULL included.
std::string same_value(DbKind kind, std::string_view a, std::string_view b);

// Where the server's statements find a row's uid: in the uid table `p`, filled before, or (on
// SQLite) from the tool's function as they meet the row.
enum class UidSource { Table, Function };

// The SQL forms of the conversion on one back end, over the old table `o`, the uid table `p`
// and the new table `g`.
class ServerSide {
  public:
    explicit ServerSide(DbKind kind, UidSource uids = UidSource::Table)
        : kind_(kind), uids_(uids) {}

    bool uses_uid_table() const { return uids_ == UidSource::Table; }

    // The row's values are of the types the server converts exactly as the tool does; the
    // others take the tool's path. `prefix` qualifies the old table's columns.
    std::string plain(std::string_view prefix) const {
        if (kind_ != DbKind::Sqlite) {
            return fmt::format(
                "{0}ts IS NOT NULL AND {0}username IS NOT NULL AND {0}server_id IS "
                "NOT NULL",
                prefix);
        }
        using namespace storage_class;
        std::vector<TypedColumn> columns = {
            {fmt::format("{}ts", prefix), kInteger},
            {fmt::format("{}username", prefix), kText},
            {fmt::format("{}server_id", prefix), kText},
        };
        for (const std::string_view column : kFloatColumns) {
            columns.push_back({fmt::format("{}{}", prefix, column), kInteger | kReal | kNull});
        }
        for (const std::string_view column : kLimitColumns) {
            columns.push_back({fmt::format("{}{}", prefix, column), kInteger | kNull});
        }
        return types_allowed_sql(columns);
    }

    // The row's time stamp is a whole number, and so falls into one of the ranges.
    std::string ranged(std::string_view prefix) const {
        return kind_ == DbKind::Sqlite ? fmt::format("typeof({}ts) = 'integer'", prefix)
                                       : fmt::format("{}ts IS NOT NULL", prefix);
    }

    std::string pair_match() const {
        if (kind_ == DbKind::Mysql) {
            return "p.username = CAST(CONVERT(o.username USING utf8mb4) AS BINARY) AND "
                   "p.server_id = CAST(CONVERT(o.server_id USING utf8mb4) AS BINARY)";
        }
        return "p.username = o.username AND p.server_id = o.server_id";
    }

    // The new table's value of `column`.
    std::string value(std::string_view column) const {
        if (column == "uid") {
            return uids_ == UidSource::Table
                       ? std::string("p.uid")
                       : fmt::format("{}(o.username, o.server_id, o.ts)", kPairUidFunction);
        }
        if (kind_ == DbKind::Sqlite && is_float(column)) {
            return fmt::format("CAST(o.{} AS REAL)", column);
        }
        return fmt::format("o.{}", column);
    }

    // The new table's row holds the value the old row converts to.
    std::string holds(std::string_view column) const {
        const std::string stored = fmt::format("g.{}", column);
        if (kind_ == DbKind::Mysql && is_float(column)) {
            // What a FLOAT column keeps of the value.
            return same_value(kind_, stored, fmt::format("CAST(o.{} AS FLOAT)", column));
        }
        return same_value(kind_, stored, value(column));
    }

    // Inserts the converted rows of `range`, in reading order, leaving every key the new
    // table already holds as it is.
    std::string insert(const std::string& old_table, const std::string& range) const {
        std::string values;
        for (const std::string_view column : kInsertColumns) {
            values += values.empty() ? "" : ", ";
            values += value(column);
        }
        const std::string from =
            uids_ == UidSource::Table
                ? fmt::format("{} o JOIN {} p ON {} WHERE {} AND {}", old_table, kUids,
                              pair_match(), range, plain("o."))
                : fmt::format("{} o WHERE {} AND {} AND {} IS NOT NULL", old_table, range,
                              plain("o."), value("uid"));
        const std::string select =
            fmt::format("SELECT {} FROM {} ORDER BY o.ts, o.username, o.server_id", values, from);
        switch (kind_) {
            case DbKind::Sqlite:
                return fmt::format("INSERT OR IGNORE INTO {} ({}) {}", kTable, column_list(""),
                                   select);
            case DbKind::Postgresql:
                return fmt::format("INSERT INTO {} ({}) {} ON CONFLICT DO NOTHING", kTable,
                                   column_list(""), select);
            case DbKind::Mysql:
                // Not INSERT IGNORE, which would also turn a value out of range into a
                // clipped one; a key already held is updated to itself, which changes nothing
                // and counts no row.
                return fmt::format(
                    "INSERT INTO {0} ({1}) {2} ON DUPLICATE KEY UPDATE {0}.ts = {0}.ts", kTable,
                    column_list(""), select);
        }
        return "";
    }

    // Inserts the converted rows of `range` as a first attempt's pages would, failing on a
    // key the new table already holds (in any order: a range goes in whole or not at all). On
    // SQLite, whose columns take any value, a row the server cannot convert exactly makes it fail
    // too (its NULL time stamp breaks the NOT NULL key), so that the caller hands the rest to the
    // tool; elsewhere such rows have been ruled out before.
    std::string insert_first(const std::string& old_table, const std::string& range) const {
        std::string values;
        for (const std::string_view column : kInsertColumns) {
            values += values.empty() ? "" : ", ";
            values += column == "ts" && kind_ == DbKind::Sqlite
                          ? fmt::format("CASE WHEN {} THEN o.ts END", plain("o."))
                          : value(column);
        }
        std::string from;
        if (uids_ == UidSource::Function) {
            from = fmt::format("{} o WHERE {} AND ({} IS NOT NULL OR NOT ({}))", old_table, range,
                               value("uid"), plain("o."));
        } else if (kind_ == DbKind::Sqlite) {
            from = fmt::format(
                "{} o LEFT JOIN {} p ON {} WHERE {} AND (p.uid IS NOT NULL OR NOT ({}))", old_table,
                kUids, pair_match(), range, plain("o."));
        } else {
            from =
                fmt::format("{} o JOIN {} p ON {} WHERE {}", old_table, kUids, pair_match(), range);
        }
        return fmt::format("INSERT INTO {} ({}) SELECT {} FROM {}", kTable, column_list(""), values,
                           from);
    }

    // Removes from the new table the rows converted from the old rows at reading positions
    // [`from`, `from` + `count`): what a copy that goes back to a page boundary takes back.
    std::string take_back(const std::string& old_table, std::uint64_t from,
                          std::uint64_t count) const {
        const std::string join =
            uids_ == UidSource::Table ? fmt::format(" JOIN {} p ON {}", kUids, pair_match()) : "";
        return fmt::format(
            "DELETE FROM {0} WHERE (ts, uid, server_id) IN (SELECT {1}, {2}, {3} FROM (SELECT "
            "ts, username, server_id FROM {4} ORDER BY ts, username, server_id LIMIT {5} OFFSET "
            "{6}) o{7})",
            kTable, value("ts"), value("uid"), value("server_id"), old_table, count, from, join);
    }

    // Counts over `range`: its rows, those the server converts, those whose key the new table
    // holds, those whose very values it holds, and those left to the tool.
    // `new_range` is the same range over the new table `g`: a join through equal time stamps
    // does not carry the old side's range over, and PostgreSQL would otherwise read the whole
    // new table for every range.
    std::string count(const std::string& old_table, const std::string& range,
                      const std::string& new_range) const {
        std::string same;
        for (const std::string_view column : kInsertColumns) {
            if (column != "ts" && column != "uid" && column != "server_id") {
                same += " AND " + holds(column);
            }
        }
        if (uids_ == UidSource::Table) {
            return fmt::format(
                "SELECT COUNT(*), COUNT(p.uid), COUNT(g.ts), SUM(CASE WHEN g.ts IS NOT NULL{0} "
                "THEN 1 ELSE 0 END), SUM(CASE WHEN {1} THEN 0 ELSE 1 END) FROM {2} o LEFT JOIN "
                "{3} p ON {1} AND {4} LEFT JOIN {5} g ON g.ts = {6} AND g.uid = p.uid AND "
                "g.server_id = {7} AND {9} WHERE {8}",
                same, plain("o."), old_table, kUids, pair_match(), kTable, value("ts"),
                value("server_id"), range, new_range);
        }
        // The function is asked first, of every row, those left to the tool included: so it
        // meets every user of the range.
        return fmt::format(
            "SELECT COUNT(*), SUM(CASE WHEN {0} IS NULL THEN 0 WHEN {1} THEN 1 ELSE 0 END), "
            "COUNT(g.ts), SUM(CASE WHEN g.ts IS NOT NULL{2} THEN 1 ELSE 0 END), SUM(CASE WHEN "
            "{1} THEN 0 ELSE 1 END) FROM {3} o LEFT JOIN {4} g ON {1} AND g.ts = {5} AND g.uid = "
            "{0} AND g.server_id = {6} AND {8} WHERE {7}",
            value("uid"), plain("o."), same, old_table, kTable, value("ts"), value("server_id"),
            range, new_range);
    }

    // Counts over `range` as `count` does, for a range of which the new table holds no row.
    std::string count_fresh(const std::string& old_table, const std::string& range) const {
        return fmt::format(
            "SELECT COUNT(*), COUNT(p.uid), 0, 0, SUM(CASE WHEN {0} THEN 0 ELSE 1 END) FROM {1} "
            "o LEFT JOIN {2} p ON {0} AND {3} WHERE {4}",
            plain("o."), old_table, kUids, pair_match(), range);
    }

    // Inserts the converted rows of `range` into a new table that holds none of its keys,
    // failing as a whole where two of them share a key.
    std::string insert_fresh(const std::string& old_table, const std::string& range) const {
        std::string values;
        for (const std::string_view column : kInsertColumns) {
            values += values.empty() ? "" : ", ";
            values += value(column);
        }
        return fmt::format(
            "INSERT INTO {} ({}) SELECT {} FROM {} o JOIN {} p ON {} WHERE {} AND {}", kTable,
            column_list(""), values, old_table, kUids, pair_match(), range, plain("o."));
    }

    // Whether the new table holds a row of `range` (given over `g`): 1 or 0.
    std::string holds_any(const std::string& range) const {
        return fmt::format("SELECT COUNT(*) FROM (SELECT 1 FROM {} g WHERE {} LIMIT 1) x", kTable,
                           range);
    }

    // Whether the pairs are read from every row in reading order, rather than grouped by `pairs`.
    bool reads_every_row() const { return kind_ != DbKind::Postgresql; }

    // The pairs in the order a first attempt meets them (at their first row in reading order),
    // each with the time stamp of that row and its number of rows, grouped by PostgreSQL, whose
    // hash aggregate beats sending every row. SQLite and MySQL can only group by sorting or
    // hashing every row into a work table (MySQL's on disk, for keys this long), which costs
    // several times a read of the table in its key's order: there every row's pair is read in
    // reading order (read_in_reading_order), and a pair taken at its first row is by definition
    // where a first attempt meets it.
    std::string pairs(const std::string& old_table) const {
        return fmt::format(
            "SELECT username, server_id, MIN(ts), COUNT(*) FROM {} GROUP BY username, server_id "
            "ORDER BY MIN(ts) NULLS LAST, username, server_id",
            old_table);
    }

  private:
    static bool is_float(std::string_view column) {
        return std::find(std::begin(kFloatColumns), std::end(kFloatColumns), column) !=
               std::end(kFloatColumns);
    }

    DbKind kind_;
    UidSource uids_;
};

// Bounds for the first and the last range of time stamps, which would otherwise have one
// side open: PostgreSQL's planner takes a range open on one side for a third of the table and
// reads all of it. On PostgreSQL the uid table (filled by then) is also analysed; nothing is
// done elsewhere.
struct TsSpan {
    std::optional<std::int64_t> least, greatest;
};
tl::expected<TsSpan, Error> ts_span(Engine& engine, const std::string& old_table);

// The time stamps after `lower` up to `upper`, a missing side bounded by `span` where it can be,
// the columns qualified by `prefix`.
std::string ts_range(std::string_view prefix, std::optional<std::int64_t> lower,
                     std::optional<std::int64_t> upper, const TsSpan& span);

// The server can convert the old table's rows: it has every column, with types whose values
// it converts as the tool would (on SQLite each row's own types decide).
tl::expected<bool, Error> server_can_convert(Engine& engine, const std::string& old_table);

// Whether the definition of `table` lets any of `columns` hold NULL. SQLite, whose key columns
// may hold NULL unless declared otherwise, is asked of its rows instead: true.
tl::expected<bool, Error> may_hold_null(Engine& engine, const std::string& table,
                                        std::span<const std::string_view> columns);

// A pair without a uid, and the time stamp of its first row when that is a number.
struct UnknownPair {
    std::string username, server_id;
    std::variant<std::monostate, std::int64_t, double> first_ts;
};

// The ranges of a first attempt's copy: the upper time stamp of each closed range and its
// number of rows (those of its last time stamp included), then an open last range.
struct Ranges {
    std::vector<std::int64_t> bounds;
    std::vector<std::uint64_t> rows;
    std::uint64_t ranged = 0;  // the rows of all ranges together
    bool whole = true;         // every time stamp read was a whole number

    // The rows of range `i`, the open last one being `bounds.size()`.
    std::uint64_t rows_of(std::size_t i) const {
        if (i < rows.size()) {
            return rows[i];
        }
        std::uint64_t closed = 0;
        for (const std::uint64_t n : rows) {
            closed += n;
        }
        return ranged - std::min(closed, ranged);
    }
};

// A range of `rows` rows cannot give more: a count that says otherwise means the ranges were
// not what the pair read found, and nothing after it can be trusted.
tl::expected<void, Error> inserted_from_range(std::uint64_t inserted, std::uint64_t rows);

// The ranges of a first attempt's copy, from the number of old rows of each time stamp, and the
// old table's number of rows for the copier: for a copy that looks the pairs up as it meets
// them. On SQLite the plan ends where a time stamp that is not a whole number would close a
// range, and the last range takes the rest.
tl::expected<void, Error> plan_ranges(Engine& engine, const std::string& old_table,
                                      std::size_t page_size, Copier& copier, Ranges& ranges);

// Resolves every pair of the old table in the order a first attempt meets it and keeps those
// that have a uid in the uid table (made anew); gives the copier the number of old rows. With
// `unknown`, the WARNs of pairs without one wait there, in that order; otherwise they are written
// at once. With `ranges`, the ranges of a first attempt's copy go there: each closes with the
// time stamp of its `page_size`th row, until one is not a whole number.
tl::expected<void, Error> resolve_pairs(Engine& engine, const ServerSide& server,
                                        const std::string& old_table, std::size_t page_size,
                                        Copier& copier, std::vector<UnknownPair>* unknown = nullptr,
                                        Ranges* ranges = nullptr);

}  // namespace kelstats::db::migrations::versions::m_15fed017ca0b_add_uid_column
