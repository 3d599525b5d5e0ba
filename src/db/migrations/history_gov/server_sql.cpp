/*
 * Builds the text of the server's statements; running them is left to the callers. The inserts,
 * the removal and the comparison all take their expressions from value(), so a row is looked for
 * under the very key it was inserted with. Which rows take part is settled by three things: the
 * range text the caller passes in, the dialect's test for rows the server converts exactly, and
 * the uid source's join, where an inner join drops pairs without a uid and a left join keeps them
 * to be counted or to fail.
 */
#include "db/migrations/history_gov/server_sql.hpp"

#include <fmt/format.h>

#include "db/migrations/history_gov/tables.hpp"

namespace kelstats::db::migrations::history_gov {

using Join = UidSource::Join;

// The lower bound is exclusive and the upper inclusive, so consecutive ranges neither overlap nor
// leave a gap: bounds 100 and 200 give "o.ts <= 100", then "o.ts > 100 AND o.ts <= 200". The
// span's least value is itself a row's time stamp, hence ">=" there.
std::string ts_range(std::string_view prefix, std::optional<std::int64_t> lower,
                     std::optional<std::int64_t> upper, const TsSpan& span) {
    std::string sql;
    const auto add = [&](std::string_view comparison, std::int64_t bound) {
        sql += fmt::format("{}{}ts {} {}", sql.empty() ? "" : " AND ", prefix, comparison, bound);
    };
    if (lower) {
        add(">", *lower);
    } else if (span.least) {
        add(">=", *span.least);
    }
    if (upper) {
        add("<=", *upper);
    } else if (span.greatest) {
        add("<=", *span.greatest);
    }
    // Keeps the WHERE clause valid without bounds; unlike a comparison, it also lets NULL time
    // stamps through.
    return sql.empty() ? "1 = 1" : sql;
}

std::string ServerSql::value(std::string_view column) const {
    if (column == "uid") {
        return uids_.uid();
    }
    if (is_float_column(column)) {
        return dialect_.float_value(column);
    }
    return fmt::format("o.{}", column);
}

std::string ServerSql::values() const {
    std::string list;
    for (const std::string_view column : kInsertColumns) {
        list += list.empty() ? "" : ", ";
        list += value(column);
    }
    return list;
}

// Floats and limits may be NULL on both sides, where a plain "=" would yield NULL and not true, so
// the dialect supplies the comparison.
std::string ServerSql::holds(std::string_view column) const {
    const std::string stored = fmt::format("g.{}", column);
    return dialect_.same_value(
        stored, is_float_column(column) ? dialect_.stored_float(column) : value(column));
}

std::string ServerSql::converts() const {
    return fmt::format("{} AND {} IS NOT NULL", dialect_.plain("o."), uids_.uid());
}

std::string ServerSql::insert_first(const std::string& range) const {
    if (!dialect_.typed_by_row()) {
        return fmt::format("INSERT INTO {} ({}) SELECT {} FROM {} o{} WHERE {}", kTable,
                           column_list(""), values(), old_table_, uids_.join(Join::Inner), range);
    }
    // A CASE without ELSE yields NULL, which is how a row that is not plain gets the time stamp
    // that makes the statement fail.
    std::string values;
    for (const std::string_view column : kInsertColumns) {
        values += values.empty() ? "" : ", ";
        values += column == "ts" ? fmt::format("CASE WHEN {} THEN o.ts END", dialect_.plain("o."))
                                 : value(column);
    }
    // A plain row without a uid is left out, as the tool skips it. A row that is not plain stays
    // in even without a uid, so it cannot vanish unnoticed.
    return fmt::format(
        "INSERT INTO {} ({}) SELECT {} FROM {} o{} WHERE {} AND ({} IS NOT NULL OR NOT ({}))",
        kTable, column_list(""), values, old_table_, uids_.join(Join::Left), range, uids_.uid(),
        dialect_.plain("o."));
}

// LIMIT and OFFSET apply to the old rows before the uids are joined, because reading positions
// count skipped rows too. With pages of 1000 rows and a copy stopped at position 2350, the call is
// take_back(2000, 350), and it may delete fewer than 350 rows.
std::string ServerSql::take_back(std::uint64_t from, std::uint64_t count) const {
    return fmt::format(
        "DELETE FROM {0} WHERE (ts, uid, server_id) IN (SELECT {1}, {2}, {3} FROM (SELECT "
        "ts, username, server_id FROM {4} ORDER BY ts, username, server_id LIMIT {5} OFFSET "
        "{6}) o{7})",
        kTable, value("ts"), value("uid"), value("server_id"), old_table_, count, from,
        uids_.join(Join::Inner));
}

// The ORDER BY decides which of several old rows with one key is kept: the first goes in and the
// later ones are ignored.
std::string ServerSql::insert(const std::string& range) const {
    return dialect_.insert_new_keys(
        kTable, column_list(""),
        fmt::format("SELECT {} FROM {} o{} WHERE {} AND {} ORDER BY o.ts, o.username, o.server_id",
                    values(), old_table_, uids_.join(Join::Inner), range, converts()));
}

std::string ServerSql::insert_fresh(const std::string& range) const {
    return fmt::format("INSERT INTO {} ({}) SELECT {} FROM {} o{} WHERE {} AND {}", kTable,
                       column_list(""), values(), old_table_, uids_.join(Join::Inner), range,
                       converts());
}

std::string ServerSql::count(const std::string& range, const std::string& new_range) const {
    std::string same;
    for (const std::string_view column : kInsertColumns) {
        // The join already equates the key columns, so only the others are left to compare.
        if (column != "ts" && column != "uid" && column != "server_id") {
            same += " AND " + holds(column);
        }
    }
    const std::string plain = dialect_.plain("o.");
    // The range over g belongs in the ON clause: in WHERE it would drop the old rows without a
    // match. Of 10 rows, 2 not plain and 1 plain without a uid, the first count is 10, the second
    // 7 and the last 2. Over an empty range the sums are NULL, not 0.
    return fmt::format(
        "SELECT COUNT(*), SUM(CASE WHEN {0} IS NULL THEN 0 WHEN {1} THEN 1 ELSE 0 END), "
        "COUNT(g.ts), SUM(CASE WHEN g.ts IS NOT NULL{2} THEN 1 ELSE 0 END), SUM(CASE WHEN "
        "{1} THEN 0 ELSE 1 END) FROM {3} o{4} LEFT JOIN {5} g ON {1} AND g.ts = {6} AND g.uid = "
        "{0} AND g.server_id = {7} AND {9} WHERE {8}",
        uids_.uid(), plain, same, old_table_, uids_.join(Join::Left, plain), kTable, value("ts"),
        value("server_id"), range, new_range);
}

std::string ServerSql::count_fresh(const std::string& range) const {
    const std::string plain = dialect_.plain("o.");
    // The two constant zeros stand where count() has its held and identical rows, so both results
    // are read by the same positions.
    return fmt::format(
        "SELECT COUNT(*), SUM(CASE WHEN {0} IS NULL THEN 0 WHEN {1} THEN 1 ELSE 0 END), 0, 0, "
        "SUM(CASE WHEN {1} THEN 0 ELSE 1 END) FROM {2} o{3} WHERE {4}",
        uids_.uid(), plain, old_table_, uids_.join(Join::Left, plain), range);
}

std::string ServerSql::holds_any(const std::string& new_range) const {
    return fmt::format("SELECT COUNT(*) FROM (SELECT 1 FROM {} g WHERE {} LIMIT 1) x", kTable,
                       new_range);
}

}  // namespace kelstats::db::migrations::history_gov
