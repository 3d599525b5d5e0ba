// A conversion that stopped part-way is finished in two ways. Where the old table's columns
// hold what their types say (whole numbers, floating-point numbers, text), the server converts
// the rows itself, one range of time stamps at a time: each (user name, server id) pair is
// resolved once in the tool, in the order a first attempt meets it, the uids go to a small
// keyed table, and one INSERT ... SELECT per range joins them. Rows whose stored values need
// the tool's text rules (possible on SQLite, whose columns take any type, or where the old
// columns are text) are converted in the tool into a staging table and compared from there.
#include "db/migrations/versions/history_gov_resume.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/log.hpp"
#include "core/text.hpp"
#include "db/migrations/catalogue.hpp"
#include "db/migrations/introspection.hpp"
#include "db/migrations/versions/history_gov_rows.hpp"

namespace kelstats::db::migrations::versions::m_15fed017ca0b_add_uid_column {

namespace {

namespace log = core::log;

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

tl::expected<void, Error> run(Engine& engine, const std::string& sql) {
    if (auto r = engine.execute(sql); !r) {
        return tl::unexpected(r.error());
    }
    return {};
}

// What the passes found: rows added now, and converted rows whose very values the new table
// holds (added now or before).
struct Tally {
    std::uint64_t added = 0;
    std::uint64_t in_place = 0;
};

// `a` and `b` hold the same value, NULL included.
std::string same_value(DbKind kind, std::string_view a, std::string_view b) {
    switch (kind) {
        case DbKind::Sqlite:
            return fmt::format("{} IS {}", a, b);
        case DbKind::Mysql:
            return fmt::format("{} <=> {}", a, b);
        case DbKind::Postgresql:
            return fmt::format("{} IS NOT DISTINCT FROM {}", a, b);
    }
    return fmt::format("{} = {}", a, b);
}

// --- Rows converted in the tool -------------------------------------------------------------

// Where converted rows wait with their reading order before they are compared with the new
// table.
constexpr std::string_view kStaging = "kel_stats2_history_gov_resume";
constexpr ColumnDef kStagingColumns[] = {
    {"seq", SqlType::BigInt, true},
    {"ts", SqlType::Integer, true},
    {"uid", SqlType::Integer, true},
    {"server_id", SqlType::Varchar255, true},
    {"sum_cpu", SqlType::Floating},
    {"sum_write", SqlType::Floating},
    {"sum_read", SqlType::Floating},
    {"limit_cpu_on_period_end", SqlType::Integer},
    {"limit_read_on_period_end", SqlType::Integer},
    {"limit_write_on_period_end", SqlType::Integer},
    {"cause_of_restrict", SqlType::Integer},
};
// Keyed so that rows arriving in reading order append, and the first row of a key is found
// by an index probe: no sort of the whole table, whose memory SQLite would hold.
constexpr std::string_view kStagingKey[] = {"ts", "uid", "server_id", "seq"};
constexpr std::string_view kStagingInsertColumns[] = {"seq",
                                                      "ts",
                                                      "uid",
                                                      "server_id",
                                                      "sum_cpu",
                                                      "sum_write",
                                                      "sum_read",
                                                      "limit_cpu_on_period_end",
                                                      "limit_read_on_period_end",
                                                      "limit_write_on_period_end",
                                                      "cause_of_restrict"};

// The old rows that `where` selects (all when empty), converted in the tool, staged, then
// added where the new table lacks their key.
tl::expected<void, Error> staged_pass(Engine& engine, const std::string& old_table,
                                      std::string_view where, std::size_t page_size, Copier& copier,
                                      Tally& tally) {
    const DbKind kind = engine.kind();
    const TableDef staging{kStaging, kStagingColumns, kStagingKey, {}, 0};
    for (const std::string& sql :
         {fmt::format("DROP TABLE IF EXISTS {}", kStaging), create_table_sql(staging, kind)}) {
        if (auto r = run(engine, sql); !r) {
            return r;
        }
    }

    const std::uint64_t staged_before = copier.copied;
    std::int64_t sequence = 0;
    // The time stamp of each page's first row: the comparison below goes range by range, so
    // that no statement's intermediate result (which SQLite keeps in memory) outgrows a page.
    std::vector<std::int64_t> boundaries;
    auto staged = copy_pages(engine, old_table, where, page_size, copier, &sequence,
                             [&](std::span<const SqlParam> values) {
                                 if (!values.empty()) {
                                     boundaries.push_back(std::get<std::int64_t>(values[1].value));
                                 }
                                 return engine.insert_rows(kStaging, kStagingInsertColumns, values);
                             });
    if (!staged) {
        return staged;
    }

    if (copier.copied > staged_before) {
        // Ranges of whole time stamps that cover every value whatever the reading order was
        // (a text ts sorts otherwise than its number): rows of one key always share a range.
        std::sort(boundaries.begin(), boundaries.end());
        boundaries.erase(std::unique(boundaries.begin(), boundaries.end()), boundaries.end());
        const std::string key_match = "g.ts = f.ts AND g.uid = f.uid AND g.server_id = f.server_id";
        for (std::size_t i = 0; i <= boundaries.size(); ++i) {
            std::string range;
            if (i > 0) {
                range = fmt::format("f.ts >= {}", boundaries[i - 1]);
            }
            if (i < boundaries.size()) {
                range += fmt::format("{}f.ts < {}", range.empty() ? "" : " AND ", boundaries[i]);
            }
            auto inserted = engine.execute(fmt::format(
                "INSERT INTO {0} ({1}) SELECT {2} FROM {3} f LEFT JOIN {0} g ON {4} WHERE g.ts "
                "IS NULL AND {5} AND NOT EXISTS (SELECT 1 FROM {3} e WHERE e.ts = f.ts AND "
                "e.uid = f.uid AND e.server_id = f.server_id AND e.seq < f.seq)",
                kTable, column_list(""), column_list("f."), kStaging, key_match,
                range.empty() ? "1 = 1" : range));
            if (!inserted) {
                return tl::unexpected(inserted.error());
            }
            tally.added += *inserted;
        }
        std::string same = key_match;
        for (const std::string_view column : kInsertColumns) {
            same += " AND " +
                    same_value(kind, fmt::format("g.{}", column), fmt::format("f.{}", column));
        }
        auto matching = engine.fetch_i64(
            fmt::format("SELECT COUNT(*) FROM {} f JOIN {} g ON {}", kStaging, kTable, same));
        if (!matching) {
            return tl::unexpected(matching.error());
        }
        tally.in_place += static_cast<std::uint64_t>(*matching);
    }
    return run(engine, fmt::format("DROP TABLE {}", kStaging));
}

// --- Rows converted by the server -----------------------------------------------------------

// The uid of every (user name, server id) pair that has one, for the server's joins.
constexpr std::string_view kUids = "kel_stats2_history_gov_uids";
constexpr std::string_view kUidsColumns[] = {"username", "server_id", "uid"};

std::string create_uids_sql(DbKind kind) {
    // Compared byte for byte, as the tool's look-up compares them; long enough for any
    // VARCHAR(255) in four-byte characters.
    const std::string_view text = kind == DbKind::Mysql ? "VARBINARY(1024)" : "TEXT";
    return fmt::format(
        "CREATE TABLE {0} (username {1} NOT NULL, server_id {1} NOT NULL, uid BIGINT NOT NULL, "
        "PRIMARY KEY (username, server_id)){2}",
        kUids, text, table_options(kind));
}

// The SQL forms of the conversion on one back end, over the old table `o`, the uid table `p`
// and the new table `g`.
class ServerSide {
  public:
    explicit ServerSide(DbKind kind) : kind_(kind) {}

    // The row's values are of the types the server converts exactly as the tool does; the
    // others take the tool's path. `prefix` qualifies the old table's columns.
    std::string plain(std::string_view prefix) const {
        if (kind_ != DbKind::Sqlite) {
            return fmt::format(
                "{0}ts IS NOT NULL AND {0}username IS NOT NULL AND {0}server_id IS "
                "NOT NULL",
                prefix);
        }
        std::string sql = fmt::format(
            "typeof({0}ts) = 'integer' AND typeof({0}username) = 'text' AND "
            "typeof({0}server_id) = 'text'",
            prefix);
        for (const std::string_view column : kFloatColumns) {
            sql += fmt::format(" AND typeof({}{}) IN ('integer', 'real', 'null')", prefix, column);
        }
        for (const std::string_view column : kLimitColumns) {
            sql += fmt::format(" AND typeof({}{}) IN ('integer', 'null')", prefix, column);
        }
        return sql;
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
            return "p.uid";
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
        const std::string select = fmt::format(
            "SELECT {} FROM {} o JOIN {} p ON {} WHERE {} AND {} ORDER BY o.ts, o.username, "
            "o.server_id",
            values, old_table, kUids, pair_match(), range, plain("o."));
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

    // Counts over `range`: its rows, those the server converts, those whose key the new table
    // holds, those whose very values it holds, and those left to the tool.
    std::string count(const std::string& old_table, const std::string& range) const {
        std::string same;
        for (const std::string_view column : kInsertColumns) {
            if (column != "ts" && column != "uid" && column != "server_id") {
                same += " AND " + holds(column);
            }
        }
        return fmt::format(
            "SELECT COUNT(*), COUNT(p.uid), COUNT(g.ts), SUM(CASE WHEN g.ts IS NOT NULL{0} THEN "
            "1 ELSE 0 END), SUM(CASE WHEN {1} THEN 0 ELSE 1 END) FROM {2} o LEFT JOIN {3} p ON "
            "{1} AND {4} LEFT JOIN {5} g ON g.ts = {6} AND g.uid = p.uid AND g.server_id = {7} "
            "WHERE {8}",
            same, plain("o."), old_table, kUids, pair_match(), kTable, value("ts"),
            value("server_id"), range);
    }

    // The pairs in the order a first attempt meets them: by their first row in reading order.
    std::string pairs(const std::string& old_table) const {
        switch (kind_) {
            case DbKind::Sqlite:
                return fmt::format(
                    "SELECT username, server_id FROM {} GROUP BY username, server_id ORDER BY "
                    "MAX(ts IS NULL) DESC, MIN(ts), username, server_id",
                    old_table);
            case DbKind::Postgresql:
                return fmt::format(
                    "SELECT username, server_id FROM {} GROUP BY username, server_id ORDER BY "
                    "MIN(ts) NULLS LAST, username, server_id",
                    old_table);
            case DbKind::Mysql:
                return fmt::format(
                    "SELECT MIN(username), MIN(server_id) FROM {} GROUP BY CAST(username AS "
                    "BINARY), CAST(server_id AS BINARY) ORDER BY MAX(ts IS NULL) DESC, MIN(ts), "
                    "MIN(username), MIN(server_id)",
                    old_table);
        }
        return "";
    }

  private:
    static bool is_float(std::string_view column) {
        return std::find(std::begin(kFloatColumns), std::end(kFloatColumns), column) !=
               std::end(kFloatColumns);
    }

    DbKind kind_;
};

// The server can convert the old table's rows: it has every column, with types whose values
// it converts as the tool would (on SQLite each row's own types decide).
tl::expected<bool, Error> server_can_convert(Engine& engine, const std::string& old_table) {
    std::vector<std::string_view> columns = {"ts", "username", "server_id"};
    columns.insert(columns.end(), std::begin(kFloatColumns), std::end(kFloatColumns));
    columns.insert(columns.end(), std::begin(kLimitColumns), std::end(kLimitColumns));
    const DbKind kind = engine.kind();
    if (kind == DbKind::Sqlite) {
        for (const std::string_view column : columns) {
            auto exists = column_exists(engine, old_table, column);
            if (!exists || !*exists) {
                return exists ? tl::expected<bool, Error>(false) : tl::unexpected(exists.error());
            }
        }
        return true;
    }
    auto rows = engine.fetch_rows(
        kind == DbKind::Postgresql
            ? fmt::format("SELECT column_name, data_type FROM information_schema.columns WHERE "
                          "table_schema = current_schema() AND table_name = '{}'",
                          old_table)
            : fmt::format("SELECT COLUMN_NAME, COLUMN_TYPE FROM information_schema.COLUMNS WHERE "
                          "TABLE_SCHEMA = DATABASE() AND TABLE_NAME = '{}'",
                          old_table),
        {});
    if (!rows) {
        return tl::unexpected(rows.error());
    }
    std::unordered_map<std::string, std::string> types;
    for (const TextRow& row : *rows) {
        if (row.size() == 2) {
            types[ascii_lower(row[0].second)] = ascii_lower(row[1].second);
        }
    }
    const auto type_of = [&](std::string_view column) -> std::string {
        auto it = types.find(std::string(column));
        return it == types.end() ? std::string() : it->second;
    };
    // Whole numbers that fit a signed 64-bit integer, doubles (MySQL's FLOAT too, which both
    // ways store into a FLOAT), and text that is read as it is stored.
    const auto whole = [&](const std::string& type) {
        if (kind == DbKind::Postgresql) {
            return type == "smallint" || type == "integer" || type == "bigint";
        }
        if (type.find("unsigned") != std::string::npos) {
            return false;
        }
        for (const std::string_view t : {"tinyint", "smallint", "mediumint", "int", "bigint"}) {
            if (type == t || type.starts_with(std::string(t) + "(")) {
                return true;
            }
        }
        return false;
    };
    const auto floating = [&](const std::string& type) {
        if (kind == DbKind::Postgresql) {
            return type == "double precision";
        }
        return type == "double" || type == "float" || type.starts_with("double(") ||
               type.starts_with("float(");
    };
    const auto text = [&](const std::string& type) {
        if (kind == DbKind::Postgresql) {
            return type == "character varying" || type == "text";
        }
        return type.starts_with("varchar(") || type.starts_with("char(");
    };
    bool fits = whole(type_of("ts")) && text(type_of("username")) && text(type_of("server_id"));
    for (const std::string_view column : kFloatColumns) {
        fits = fits && floating(type_of(column));
    }
    for (const std::string_view column : kLimitColumns) {
        fits = fits && whole(type_of(column));
    }
    return fits;
}

// Resolves every pair of the old table in the order a first attempt meets it, with its WARN
// when it has no uid, and keeps those that have one in the uid table.
tl::expected<void, Error> resolve_pairs(Engine& engine, const ServerSide& server,
                                        const std::string& old_table, std::size_t page_size,
                                        Copier& copier) {
    for (const std::string& sql :
         {fmt::format("DROP TABLE IF EXISTS {}", kUids), create_uids_sql(engine.kind())}) {
        if (auto r = run(engine, sql); !r) {
            return r;
        }
    }
    std::vector<SqlParam> values;
    std::unordered_set<std::string> kept;
    const auto flush = [&]() -> tl::expected<void, Error> {
        if (values.empty()) {
            return {};
        }
        auto r = engine.insert_rows(kUids, kUidsColumns, values);
        values.clear();
        if (!r) {
            return tl::unexpected(r.error());
        }
        return {};
    };
    auto read =
        engine.read_in_chunks(server.pairs(old_table), page_size,
                              [&](const RowChunk& chunk) -> tl::expected<void, Error> {
                                  for (std::size_t row = 0; row < chunk.rows; ++row) {
                                      const std::string_view username = chunk.at(row, 0);
                                      const std::string_view server_id = chunk.at(row, 1);
                                      auto uid = copier.uid_of(username, server_id);
                                      if (!uid) {
                                          return tl::unexpected(uid.error());
                                      }
                                      // A NULL reads as the word, as the tool's path reads it: such
                                      // rows are the tool's, and the word's own pair is kept once.
                                      std::string key = std::to_string(username.size()) + ':';
                                      key.append(username).append(server_id);
                                      if (*uid > 0 && kept.insert(std::move(key)).second) {
                                          values.push_back(SqlParam::Text(std::string(username)));
                                          values.push_back(SqlParam::Text(std::string(server_id)));
                                          values.push_back(SqlParam::Int(*uid));
                                      }
                                  }
                                  return flush();
                              });
    if (!read) {
        return read;
    }
    return flush();
}

// The counts of one range, in the order the count query gives them.
struct RangeCounts {
    std::uint64_t rows = 0, converted = 0, keyed = 0, in_place = 0, left = 0;
};

tl::expected<RangeCounts, Error> count_range(Engine& engine, const std::string& sql) {
    auto rows = engine.fetch_rows(sql, {});
    if (!rows) {
        return tl::unexpected(rows.error());
    }
    RangeCounts counts;
    std::uint64_t* fields[] = {&counts.rows, &counts.converted, &counts.keyed, &counts.in_place,
                               &counts.left};
    if (rows->size() != 1 || rows->front().size() != std::size(fields)) {
        return tl::unexpected(Error::database("the range count gave no row of five numbers"));
    }
    for (std::size_t i = 0; i < std::size(fields); ++i) {
        // SUM over no row is NULL.
        *fields[i] = core::parse_integer<std::uint64_t>(rows->front()[i].second).value_or(0);
    }
    return counts;
}

// The whole old table, a range of time stamps at a time, converted by the server; the rows it
// cannot convert go the tool's way, range by range, and those without a whole-number time
// stamp at the end.
tl::expected<void, Error> server_pass(Engine& engine, const UpgradeContext& context,
                                      const std::string& old_table, Copier& copier, Tally& tally) {
    log::debug(LOG_TARGET, "history_gov rows converted by the server",
               {log::display("table", old_table)});
    const ServerSide server(engine.kind());
    if (auto r = resolve_pairs(engine, server, old_table, context.page_size, copier); !r) {
        return r;
    }
    std::optional<std::int64_t> lower;
    for (;;) {
        // The time stamp of the page's last row: a range holds every row of its time stamps,
        // so it may run past the page size.
        auto bound = engine.fetch_rows(
            fmt::format("SELECT ts FROM {} WHERE {}{} ORDER BY ts LIMIT 1 OFFSET {}", old_table,
                        server.ranged(""),
                        lower ? fmt::format(" AND ts > {}", *lower) : std::string(),
                        context.page_size - 1),
            {});
        if (!bound) {
            return tl::unexpected(bound.error());
        }
        const std::optional<std::int64_t> upper =
            !bound->empty() && !bound->front().empty()
                ? core::parse_integer<std::int64_t>(bound->front().front().second)
                : std::nullopt;
        const auto range = [&](std::string_view prefix) {
            std::string sql = server.ranged(prefix);
            if (lower) {
                sql += fmt::format(" AND {}ts > {}", prefix, *lower);
            }
            if (upper) {
                sql += fmt::format(" AND {}ts <= {}", prefix, *upper);
            }
            return sql;
        };

        // Counted first: a range the interrupted run had finished needs no insert.
        auto counts = count_range(engine, server.count(old_table, range("o.")));
        if (!counts) {
            return tl::unexpected(counts.error());
        }
        std::uint64_t added = 0;
        if (counts->converted > counts->keyed) {
            auto inserted = engine.execute(server.insert(old_table, range("o.")));
            if (!inserted) {
                return tl::unexpected(inserted.error());
            }
            added = *inserted;
        }
        if (added == counts->converted - counts->keyed) {
            tally.in_place += counts->in_place + added;
        } else {
            // Rows of one key within the range: which of them hold the values placed is told
            // only now.
            auto after = count_range(engine, server.count(old_table, range("o.")));
            if (!after) {
                return tl::unexpected(after.error());
            }
            tally.in_place += after->in_place;
        }
        tally.added += added;
        copier.copied += counts->converted;
        copier.skipped += counts->rows - counts->left - counts->converted;
        if (counts->left > 0) {
            const std::string rest = fmt::format("{} AND NOT ({})", range(""), server.plain(""));
            if (auto r = staged_pass(engine, old_table, rest, context.page_size, copier, tally);
                !r) {
                return r;
            }
        }
        if (!upper) {
            break;
        }
        log::info(LOG_TARGET, "history_gov migration (15fed017ca0b) progress",
                  {log::number("copied", copier.copied), log::number("skipped", copier.skipped)});
        lower = upper;
    }
    if (auto r = staged_pass(engine, old_table, fmt::format("NOT ({})", server.ranged("")),
                             context.page_size, copier, tally);
        !r) {
        return r;
    }
    return run(engine, fmt::format("DROP TABLE {}", kUids));
}

}  // namespace

tl::expected<void, Error> finish_interrupted(Engine& engine, const UpgradeContext& context,
                                             const std::string& old_table, UserTable users) {
    log::info(LOG_TARGET, "history_gov migration (15fed017ca0b) was interrupted; finishing it",
              {log::display("table", old_table)});
    auto by_server = server_can_convert(engine, old_table);
    if (!by_server) {
        return tl::unexpected(by_server.error());
    }
    Copier copier(engine, context.server_id, users);
    Tally tally;
    auto passed = *by_server ? server_pass(engine, context, old_table, copier, tally)
                             : staged_pass(engine, old_table, "", context.page_size, copier, tally);
    if (!passed) {
        return passed;
    }
    const std::uint64_t conflicting = copier.copied - std::min(tally.in_place, copier.copied);
    const std::uint64_t already = tally.in_place - std::min(tally.added, tally.in_place);

    if (conflicting == 0) {
        if (auto r = run(engine, fmt::format("DROP TABLE {}", old_table)); !r) {
            return r;
        }
    } else {
        log::warn(LOG_TARGET,
                  "history_gov migration (15fed017ca0b): rows whose key the new table already "
                  "holds with other values were not placed; the set-aside table is kept",
                  {log::display("table", old_table), log::number("rows", conflicting)});
    }
    log::info(LOG_TARGET, "history_gov migration (15fed017ca0b) complete",
              {log::number("copied", tally.added), log::number("already_converted", already),
               log::number("skipped", copier.skipped)});
    return {};
}

}  // namespace kelstats::db::migrations::versions::m_15fed017ca0b_add_uid_column
