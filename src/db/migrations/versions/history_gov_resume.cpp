// A conversion that stopped part-way is finished in two ways. Where the old table's columns
// hold what their types say (whole numbers, floating-point numbers, text), the server converts
// the rows itself, one range of time stamps at a time: each (user name, server id) pair is
// resolved once in the tool, in the order a first attempt meets it, the uids go to a small
// keyed table, and one INSERT ... SELECT per range joins them. Rows whose stored values need
// the tool's text rules (possible on SQLite, whose columns take any type, or where the old
// columns are text) are converted in the tool into a staging table and compared from there.
// On SQLite the statements look the pairs up themselves, through a function of the tool's, and
// where every time stamp is whole no pair is resolved beforehand.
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
#include "db/migrations/versions/history_gov_pair_uids.hpp"
#include "db/migrations/versions/history_gov_rows.hpp"
#include "db/migrations/versions/history_gov_server.hpp"

namespace kelstats::db::migrations::versions::m_15fed017ca0b_add_uid_column {

namespace {

namespace log = core::log;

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
    auto staged = copy_pages(engine, old_table, where, 0, page_size, copier, &sequence,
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

// A range of which the new table holds no row, as the interruption leaves every range after
// the last one it copied: its rows are inserted as a first attempt inserts them, without
// comparing each with the new table, and its counts returned. With `known_rows` (its number of
// rows, every one of them the server's, or on SQLite every one of them in a range), the insert's
// own count tells the rest, without a count of the range first; so it does on SQLite, whose
// insert fails on a row the tool must convert.
// Nothing when the new table holds a row of it, when two of its rows share a key, or on SQLite
// when a row is the tool's (the insert failed whole): the range then takes the comparing way.
tl::expected<std::optional<RangeCounts>, Error> fresh_range(
    Engine& engine, const ServerSide& server, const std::string& old_table,
    const std::string& old_range, const std::string& new_range,
    std::optional<std::uint64_t> known_rows) {
    auto held = engine.fetch_i64(server.holds_any(new_range));
    if (!held) {
        return tl::unexpected(held.error());
    }
    if (*held != 0) {
        return std::nullopt;
    }
    // Nothing when the insert failed, which leaves the range as it was.
    const auto insert = [&](const std::string& sql) -> std::optional<std::uint64_t> {
        auto inserted = engine.execute(sql);
        if (!inserted) {
            log::debug(LOG_TARGET, "history_gov range compared row by row",
                       {log::value("error", inserted.error().display())});
            return std::nullopt;
        }
        return *inserted;
    };
    // Every row the server's, as `known_rows` says, or (SQLite) as an insert that fails whole on
    // a row the tool must convert makes sure, like a first attempt's: what the insert places is
    // what converts, the rest is skipped. SQLite's size of the range comes from the time stamp
    // index alone.
    if (known_rows || engine.kind() == DbKind::Sqlite) {
        const std::optional<std::uint64_t> inserted =
            insert(engine.kind() == DbKind::Sqlite ? server.insert_first(old_table, old_range)
                                                   : server.insert_fresh(old_table, old_range));
        if (!inserted) {
            return std::nullopt;
        }
        auto rows = known_rows
                        ? tl::expected<std::int64_t, Error>(static_cast<std::int64_t>(*known_rows))
                        : engine.fetch_i64(fmt::format("SELECT COUNT(*) FROM {} o WHERE {}",
                                                       old_table, old_range));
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
    auto counts = count_range(engine, server.count_fresh(old_table, old_range));
    if (!counts) {
        return tl::unexpected(counts.error());
    }
    if (counts->converted > 0) {
        const std::optional<std::uint64_t> inserted =
            insert(server.insert_fresh(old_table, old_range));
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

// The whole old table, a range of time stamps at a time, converted by the server; the rows it
// cannot convert go the tool's way, range by range, and those without a whole-number time
// stamp at the end.
tl::expected<void, Error> server_pass(Engine& engine, const UpgradeContext& context,
                                      const std::string& old_table, Copier& copier, Tally& tally) {
    log::debug(LOG_TARGET, "history_gov rows converted by the server",
               {log::display("table", old_table)});
    // On SQLite the statements take the uids from the tool's function, which looks the users
    // up as it meets them.
    auto defined = PairUids::define(engine, copier);
    if (!defined) {
        return tl::unexpected(defined.error());
    }
    const std::unique_ptr<PairUids> pair_uids = std::move(*defined);
    // Where every time stamp is a whole number, every row lies in a range, and the function
    // meets each user in the range of its first row: the users without a uid are told range by
    // range, in the order a first attempt meets them, without a read of every row beforehand.
    // Otherwise (a NULL, a fraction or a text among the time stamps, or another back end) the
    // users are resolved, and those without a uid told, first.
    Ranges ranges;
    if (pair_uids) {
        if (auto r = plan_ranges(engine, old_table, context.page_size, copier, ranges); !r) {
            return r;
        }
    }
    const bool told_as_met = pair_uids && ranges.whole;
    if (!told_as_met) {
        // Any rising bounds split the whole-number time stamps into ranges; those a first
        // attempt would use come with the pairs at no further read.
        ranges = {};
        if (auto r = resolve_pairs(engine, ServerSide(engine.kind()), old_table, context.page_size,
                                   copier, nullptr, &ranges);
            !r) {
            return r;
        }
    }
    const ServerSide server(engine.kind(), told_as_met ? UidSource::Function : UidSource::Table);
    // A range the interrupted run never reached takes its uids from the function on SQLite,
    // whatever told the users: it answers from the look-ups made already.
    const ServerSide fresh_side(engine.kind(), PairUids::source(pair_uids));
    // A look-up that fails a statement is the error, rather than the statement's.
    const auto failed = [&](Error error) -> tl::expected<void, Error> {
        if (auto failure = pair_uids ? pair_uids->take_failure() : std::nullopt) {
            return tl::unexpected(std::move(*failure));
        }
        return tl::unexpected(std::move(error));
    };
    // Where the definition rules out NULL time stamps and names (never on SQLite, whose rows
    // decide), every row is in a range and the server's, and the ranges' counts are exact; on
    // SQLite they are where every time stamp is whole.
    constexpr std::string_view kKey[] = {"ts", "username", "server_id"};
    auto nullable = may_hold_null(engine, old_table, kKey);
    if (!nullable) {
        return tl::unexpected(nullable.error());
    }
    const bool counted = told_as_met || !*nullable;
    auto span = ts_span(engine, old_table);
    if (!span) {
        return tl::unexpected(span.error());
    }
    std::optional<std::int64_t> lower;
    std::uint64_t in_ranges = 0;
    for (std::size_t next = 0;; ++next) {
        const std::optional<std::int64_t> upper =
            next < ranges.bounds.size() ? std::optional(ranges.bounds[next]) : std::nullopt;
        // Where every time stamp is whole, the bounds alone make the range.
        const auto range = [&](std::string_view prefix) {
            return told_as_met ? ts_range(prefix, lower, upper, *span)
                               : fmt::format("{} AND {}", server.ranged(prefix),
                                             ts_range(prefix, lower, upper, *span));
        };

        auto fresh = fresh_range(engine, fresh_side, old_table, range("o."), range("g."),
                                 counted ? std::optional(ranges.rows_of(next)) : std::nullopt);
        if (!fresh) {
            return failed(fresh.error());
        }
        std::optional<RangeCounts> counts = *fresh;
        if (!counts && pair_uids) {
            // A look-up that failed the insert is asked again by the count, which fails on its
            // own then.
            static_cast<void>(pair_uids->take_failure());
        }
        std::uint64_t added = counts ? counts->converted : 0;
        if (counts) {
            tally.in_place += added;
        } else {
            // Counted first: a range the interrupted run had finished needs no insert.
            auto before = count_range(engine, server.count(old_table, range("o."), range("g.")));
            if (!before) {
                return failed(before.error());
            }
            counts = *before;
            if (counts->converted > counts->keyed) {
                auto inserted = engine.execute(server.insert(old_table, range("o.")));
                if (!inserted) {
                    return failed(inserted.error());
                }
                added = *inserted;
            }
            if (added == counts->converted - counts->keyed) {
                tally.in_place += counts->in_place + added;
            } else {
                // Rows of one key within the range: which of them hold the values placed is
                // told only now.
                auto after = count_range(engine, server.count(old_table, range("o."), range("g.")));
                if (!after) {
                    return failed(after.error());
                }
                tally.in_place += after->in_place;
            }
        }
        tally.added += added;
        in_ranges += counts->rows;
        copier.turns.transaction_ended();
        copier.copied += counts->converted;
        copier.skipped += counts->rows - counts->left - counts->converted;
        // Before the rows left to the tool, whose users are among them.
        if (told_as_met) {
            for (const UnknownPair& pair : pair_uids->take_unknown()) {
                copier.tell_unknown(pair.username, pair.server_id);
            }
        }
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
        copier.report_progress();
        lower = upper;
    }
    // The rows outside every range, unless the ranges held them all: finding none would read
    // the whole table once more.
    if (!copier.total() || in_ranges < *copier.total()) {
        if (auto r = staged_pass(engine, old_table, fmt::format("NOT ({})", server.ranged("")),
                                 context.page_size, copier, tally);
            !r) {
            return r;
        }
    }
    // Also what a run stopped before this one may have left.
    return run(engine, fmt::format("DROP TABLE IF EXISTS {}", kUids));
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
    // The server's pass counts the rows as it resolves their users.
    if (!*by_server) {
        if (auto counted = copier.count_total(old_table); !counted) {
            return counted;
        }
    }
    Tally tally;
    auto passed = *by_server ? server_pass(engine, context, old_table, copier, tally)
                             : staged_pass(engine, old_table, "", context.page_size, copier, tally);
    if (!passed) {
        return passed;
    }
    const std::uint64_t conflicting = copier.copied - std::min(tally.in_place, copier.copied);
    const std::uint64_t already = tally.in_place - std::min(tally.added, tally.in_place);

    if (conflicting == 0) {
        if (auto r = drop_set_aside(engine, old_table, context.lock_waits); !r) {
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
