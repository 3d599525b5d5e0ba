#include "db/migrations/history_gov/resume.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "core/log.hpp"
#include "core/text.hpp"
#include "db/migrations/catalogue.hpp"
#include "db/migrations/history_gov/old_rows.hpp"
#include "db/migrations/history_gov/server_sql.hpp"
#include "db/migrations/history_gov/tables.hpp"
#include "db/migrations/history_gov/tool_copy.hpp"
#include "db/migrations/history_gov/uid_source.hpp"
#include "db/run_statement.hpp"

namespace kelstats::db::migrations::history_gov {

namespace {

namespace log = core::log;

// What the passes found: rows added now, and converted rows whose very values the new table
// holds (added now or before).
struct Tally {
    std::uint64_t added = 0;
    std::uint64_t in_place = 0;
};

// --- Rows converted in the tool, staged ----------------------------------------------------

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

// The staging table's columns: its number in reading order, then the new table's.
std::vector<std::string_view> staging_columns() {
    std::vector<std::string_view> columns = {"seq"};
    columns.insert(columns.end(), std::begin(kInsertColumns), std::end(kInsertColumns));
    return columns;
}

// The old rows that `where` selects (all when empty), converted in the tool, staged, then
// added where the new table lacks their key.
tl::expected<void, Error> staged_pass(Conversion& conversion, std::string_view where,
                                      Tally& tally) {
    Engine& engine = conversion.engine;
    const TableDef staging{kStaging, kStagingColumns, kStagingKey, {}, 0};
    for (const std::string& sql : {fmt::format("DROP TABLE IF EXISTS {}", kStaging),
                                   create_table_sql(staging, engine.kind())}) {
        if (auto r = run(engine, sql); !r) {
            return r;
        }
    }

    const std::uint64_t staged_before = conversion.progress.copied();
    const std::vector<std::string_view> columns = staging_columns();
    constexpr std::size_t kWidth = std::size(kInsertColumns);
    std::int64_t sequence = 0;
    std::vector<SqlParam> numbered;
    // The time stamp of each page's first row: the comparison below goes range by range, so
    // that no statement's intermediate result (which SQLite keeps in memory) outgrows a page.
    std::vector<std::int64_t> boundaries;
    auto staged = copy_pages(conversion, where, 0, [&](std::vector<SqlParam>& values) {
        if (!values.empty()) {
            boundaries.push_back(std::get<std::int64_t>(values[0].value));
        }
        numbered.clear();
        for (std::size_t row = 0; row < values.size(); row += kWidth) {
            numbered.push_back(SqlParam::Int(sequence++));
            std::move(values.begin() + row, values.begin() + row + kWidth,
                      std::back_inserter(numbered));
        }
        return engine.insert_rows(kStaging, columns, numbered);
    });
    if (!staged) {
        return staged;
    }

    if (conversion.progress.copied() > staged_before) {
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
            same += " AND " + conversion.dialect.same_value(fmt::format("g.{}", column),
                                                            fmt::format("f.{}", column));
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

// --- Ranges converted by the server --------------------------------------------------------

// The counts of one range, in the order the count statements give them.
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

// A range of which the new table holds no row, as the interruption leaves every range after
// the last one it copied: its rows are inserted as a first copy inserts them, without
// comparing each with the new table, and its counts returned. With `known_rows` (its number of
// rows, every one of them the server's, or where each row's types decide, every one of them in
// a range), the insert's own count tells the rest, without a count of the range first; so it
// does where each row's types decide, whose insert fails on a row the tool must convert.
// Nothing when the new table holds a row of it, when two of its rows share a key, or where
// each row's types decide when a row is the tool's (the insert failed whole): the range then
// takes the comparing way.
tl::expected<std::optional<RangeCounts>, Error> fresh_range(
    Conversion& conversion, const ServerSql& sql, const std::string& old_range,
    const std::string& new_range, std::optional<std::uint64_t> known_rows) {
    Engine& engine = conversion.engine;
    const bool typed_by_row = conversion.dialect.typed_by_row();
    auto held = engine.fetch_i64(sql.holds_any(new_range));
    if (!held) {
        return tl::unexpected(held.error());
    }
    if (*held != 0) {
        return std::nullopt;
    }
    // Nothing when the insert failed, which leaves the range as it was.
    const auto insert = [&](const std::string& statement) -> std::optional<std::uint64_t> {
        auto inserted = engine.execute(statement);
        if (!inserted) {
            log::debug(LOG_TARGET, "history_gov range compared row by row",
                       {log::value("error", inserted.error().display())});
            return std::nullopt;
        }
        return *inserted;
    };
    // What the insert places is what converts, the rest is skipped. Where each row's types
    // decide, the size of the range comes from the time stamp index alone.
    if (known_rows || typed_by_row) {
        const std::optional<std::uint64_t> inserted =
            insert(typed_by_row ? sql.insert_first(old_range) : sql.insert_fresh(old_range));
        if (!inserted) {
            return std::nullopt;
        }
        auto rows = known_rows
                        ? tl::expected<std::int64_t, Error>(static_cast<std::int64_t>(*known_rows))
                        : engine.fetch_i64(fmt::format("SELECT COUNT(*) FROM {} o WHERE {}",
                                                       conversion.old_table, old_range));
        if (!rows) {
            return tl::unexpected(rows.error());
        }
        RangeCounts counts;
        counts.rows = static_cast<std::uint64_t>(*rows);
        counts.converted = *inserted;
        if (auto r = inserted_from_range(counts.converted, counts.rows); !r) {
            return tl::unexpected(r.error());
        }
        return counts;
    }
    auto counts = count_range(engine, sql.count_fresh(old_range));
    if (!counts) {
        return tl::unexpected(counts.error());
    }
    if (counts->converted > 0) {
        const std::optional<std::uint64_t> inserted = insert(sql.insert_fresh(old_range));
        if (!inserted) {
            return std::nullopt;
        }
        if (*inserted != counts->converted) {
            return tl::unexpected(
                Error::database(fmt::format("the server inserted {} of a range's {} converted rows",
                                            *inserted, counts->converted)));
        }
    }
    return counts;
}

// A range the interrupted run may have reached: counted first (a range it had finished needs
// no insert), its missing keys inserted, and what holds the values placed told.
tl::expected<RangeCounts, Error> compared_range(Conversion& conversion, const ServerSql& sql,
                                                const std::string& old_range,
                                                const std::string& new_range, Tally& tally) {
    Engine& engine = conversion.engine;
    auto counts = count_range(engine, sql.count(old_range, new_range));
    if (!counts) {
        return counts;
    }
    std::uint64_t added = 0;
    if (counts->converted > counts->keyed) {
        auto inserted = engine.execute(sql.insert(old_range));
        if (!inserted) {
            return tl::unexpected(inserted.error());
        }
        added = *inserted;
    }
    tally.added += added;
    if (added == counts->converted - counts->keyed) {
        tally.in_place += counts->in_place + added;
        return counts;
    }
    // Rows of one key within the range: which of them hold the values placed is told only now.
    auto after = count_range(engine, sql.count(old_range, new_range));
    if (!after) {
        return tl::unexpected(after.error());
    }
    tally.in_place += after->in_place;
    return counts;
}

// Where the server finds the uids, the ranges, and whether the users without a uid are told
// range by range as the statements meet them. A uid function meets each user in the range of
// its first row where every time stamp is a whole number, and so every row lies in a range;
// otherwise (a NULL, a fraction or a text among the time stamps, or a uid table) the users are
// looked up, and those without a uid told, before the first range.
struct ServerPlan {
    std::unique_ptr<UidSource> uids;
    Ranges ranges;
    bool told_as_met = false;
};

tl::expected<ServerPlan, Error> plan_server_pass(Conversion& conversion) {
    ServerPlan plan;
    if (!conversion.dialect.uids_by_function()) {
        auto table = std::make_unique<UidTable>(conversion);
        auto ranges = table->fill(UidTable::Warnings::AtOnce);
        if (!ranges) {
            return tl::unexpected(ranges.error());
        }
        plan.ranges = std::move(*ranges);
        plan.uids = std::move(table);
        return plan;
    }
    auto defined = UidFunction::define(conversion);
    if (!defined) {
        return tl::unexpected(defined.error());
    }
    plan.uids = std::move(*defined);
    auto ranges = plan_by_time_stamps(conversion);
    if (!ranges) {
        return tl::unexpected(ranges.error());
    }
    conversion.progress.set_total(ranges->all);
    plan.told_as_met = ranges->whole;
    if (plan.told_as_met) {
        plan.ranges = std::move(*ranges);
        return plan;
    }
    // Any rising bounds split the whole-number time stamps into ranges; those of the tool's
    // pages come with the pairs at no further read.
    PairSink tell_now;
    tell_now.pair = [&](std::string_view username, std::string_view server_id,
                        const decltype(UnknownPair::first_ts)&) {
        return conversion.users.uid_of(username, server_id).map([](std::int64_t) {});
    };
    auto by_pairs = read_pairs(conversion, tell_now);
    if (!by_pairs) {
        return tl::unexpected(by_pairs.error());
    }
    plan.ranges = std::move(*by_pairs);
    return plan;
}

// The whole old table, a range of time stamps at a time, converted by the server; the rows it
// cannot convert go the tool's way, range by range, and those without a whole-number time
// stamp at the end.
tl::expected<void, Error> server_pass(Conversion& conversion, Tally& tally) {
    Engine& engine = conversion.engine;
    const Dialect& dialect = conversion.dialect;
    log::debug(LOG_TARGET, "history_gov rows converted by the server",
               {log::display("table", conversion.old_table)});
    auto plan = plan_server_pass(conversion);
    if (!plan) {
        return tl::unexpected(plan.error());
    }
    UidSource& uids = *plan->uids;
    const Ranges& ranges = plan->ranges;
    // A look-up that fails a statement is the error, rather than the statement's.
    const auto failed = [&](Error error) -> tl::expected<void, Error> {
        if (auto failure = uids.take_failure()) {
            return tl::unexpected(std::move(*failure));
        }
        return tl::unexpected(std::move(error));
    };
    // Where the definition rules out NULL time stamps and names (never where each row's types
    // decide), every row is in a range and the server's, and the ranges' counts are exact;
    // with a uid function they are where every time stamp is whole.
    constexpr std::string_view kKey[] = {"ts", "username", "server_id"};
    auto nullable = dialect.may_hold_null(engine, conversion.old_table, kKey);
    if (!nullable) {
        return tl::unexpected(nullable.error());
    }
    const bool counted = plan->told_as_met || !*nullable;
    auto span = dialect.prepare_ranges(engine, conversion.old_table);
    if (!span) {
        return tl::unexpected(span.error());
    }
    const ServerSql sql(dialect, uids, conversion.old_table);
    std::optional<std::int64_t> lower;
    std::uint64_t in_ranges = 0;
    for (std::size_t next = 0; next < ranges.count(); ++next) {
        const std::optional<std::int64_t> upper = ranges.upper(next);
        // Where every time stamp is whole, the bounds alone make the range.
        const auto range = [&](std::string_view prefix) {
            return plan->told_as_met ? ts_range(prefix, lower, upper, *span)
                                     : fmt::format("{} AND {}", dialect.ranged(prefix),
                                                   ts_range(prefix, lower, upper, *span));
        };

        auto fresh = fresh_range(conversion, sql, range("o."), range("g."),
                                 counted ? std::optional(ranges.rows_of(next)) : std::nullopt);
        if (!fresh) {
            return failed(fresh.error());
        }
        std::optional<RangeCounts> counts = *fresh;
        if (counts) {
            tally.added += counts->converted;
            tally.in_place += counts->converted;
        } else {
            // A look-up that failed the insert is asked again by the count, which fails on its
            // own then.
            static_cast<void>(uids.take_failure());
            auto compared = compared_range(conversion, sql, range("o."), range("g."), tally);
            if (!compared) {
                return failed(compared.error());
            }
            counts = *compared;
        }
        in_ranges += counts->rows;
        conversion.transaction_ended();
        conversion.progress.add(counts->converted, counts->rows - counts->left - counts->converted);
        // Before the rows left to the tool, whose users are among them.
        uids.tell_met(conversion.users, upper);
        if (counts->left > 0) {
            const std::string rest = fmt::format("{} AND NOT ({})", range(""), dialect.plain(""));
            if (auto r = staged_pass(conversion, rest, tally); !r) {
                return r;
            }
        }
        if (upper) {
            conversion.progress.report();
            lower = upper;
        }
    }
    // The rows outside every range, unless the ranges held them all: finding none would read
    // the whole table once more.
    const std::optional<std::uint64_t> total = conversion.progress.total();
    if (!total || in_ranges < *total) {
        if (auto r = staged_pass(conversion, fmt::format("NOT ({})", dialect.ranged("")), tally);
            !r) {
            return r;
        }
    }
    // Also what a run stopped before this one may have left.
    return drop_uid_table(engine);
}

}  // namespace

tl::expected<Resumed, Error> finish_interrupted(Conversion& conversion) {
    auto by_server = conversion.dialect.converts_columns(conversion.engine, conversion.old_table);
    if (!by_server) {
        return tl::unexpected(by_server.error());
    }
    Tally tally;
    if (*by_server) {
        // The server's pass counts the rows as it reads their time stamps or users.
        if (auto r = server_pass(conversion, tally); !r) {
            return tl::unexpected(r.error());
        }
    } else {
        if (auto r = conversion.progress.count_total(conversion.engine, conversion.old_table); !r) {
            return tl::unexpected(r.error());
        }
        if (auto r = staged_pass(conversion, "", tally); !r) {
            return tl::unexpected(r.error());
        }
    }
    const std::uint64_t copied = conversion.progress.copied();
    Resumed resumed;
    resumed.added = tally.added;
    resumed.already = tally.in_place - std::min(tally.added, tally.in_place);
    resumed.conflicting = copied - std::min(tally.in_place, copied);
    return resumed;
}

}  // namespace kelstats::db::migrations::history_gov
