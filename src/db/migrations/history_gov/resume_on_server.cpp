#include "db/migrations/history_gov/resume_on_server.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/try.hpp"
#include "db/migrations/history_gov/range_driver.hpp"
#include "db/migrations/history_gov/server_sql.hpp"
#include "db/migrations/history_gov/tables.hpp"
#include "db/migrations/history_gov/uid_source.hpp"

namespace kelstats::db::migrations::history_gov {

namespace {

namespace log = core::log;

// The counts of one range, in the order the count statements give them.
struct RangeCounts {
    std::uint64_t rows = 0, converted = 0, keyed = 0, in_place = 0, left = 0;
};

tl::expected<RangeCounts, Error> count_range(Engine& engine, const std::string& sql) {
    TRY_ASSIGN(const std::vector<TextRow> rows, engine.fetch_rows(sql, {}));
    RangeCounts counts;
    std::uint64_t* fields[] = {&counts.rows, &counts.converted, &counts.keyed, &counts.in_place,
                               &counts.left};
    if (rows.size() != 1 || rows.front().size() != std::size(fields)) {
        return tl::unexpected(Error::database("the range count gave no row of five numbers"));
    }
    for (std::size_t i = 0; i < std::size(fields); ++i) {
        // SUM over no row is NULL.
        *fields[i] = core::parse_integer<std::uint64_t>(rows.front()[i].second).value_or(0);
    }
    return counts;
}

// Runs an insert of a fresh range; nothing when it failed, which leaves the range as it was.
std::optional<std::uint64_t> insert_whole(Engine& engine, const std::string& statement) {
    auto inserted = engine.execute(statement);
    if (!inserted) {
        log::debug(LOG_TARGET, "history_gov range compared row by row",
                   {log::value("error", inserted.error().display())});
        return std::nullopt;
    }
    return *inserted;
}

// A fresh range inserted without a count first: what the insert places is what converts, the
// rest is skipped. Where each row's types decide, the size of the range comes from the time
// stamp index alone.
tl::expected<std::optional<RangeCounts>, Error> fresh_by_insert(
    Conversion& conversion, const ServerSql& sql, const std::string& old_range,
    std::optional<std::uint64_t> known_rows) {
    const bool typed_by_row = conversion.dialect.typed_by_row();
    const std::optional<std::uint64_t> inserted =
        insert_whole(conversion.engine,
                     typed_by_row ? sql.insert_first(old_range) : sql.insert_fresh(old_range));
    if (!inserted) {
        return std::nullopt;
    }
    TRY_ASSIGN(
        const std::int64_t rows,
        (known_rows ? tl::expected<std::int64_t, Error>(static_cast<std::int64_t>(*known_rows))
                    : conversion.engine.fetch_i64(fmt::format("SELECT COUNT(*) FROM {} o WHERE {}",
                                                              conversion.old_table, old_range))));
    RangeCounts counts;
    counts.rows = static_cast<std::uint64_t>(rows);
    counts.converted = *inserted;
    TRY(inserted_from_range(counts.converted, counts.rows));
    return counts;
}

// A fresh range counted first, its converted rows then inserted.
tl::expected<std::optional<RangeCounts>, Error> fresh_by_count(Conversion& conversion,
                                                               const ServerSql& sql,
                                                               const std::string& old_range) {
    TRY_ASSIGN(const RangeCounts counts,
               count_range(conversion.engine, sql.count_fresh(old_range)));
    if (counts.converted > 0) {
        const std::optional<std::uint64_t> inserted =
            insert_whole(conversion.engine, sql.insert_fresh(old_range));
        if (!inserted) {
            return std::nullopt;
        }
        if (*inserted != counts.converted) {
            return tl::unexpected(
                Error::database(fmt::format("the server inserted {} of a range's {} converted rows",
                                            *inserted, counts.converted)));
        }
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
    TRY_ASSIGN(const std::int64_t held, conversion.engine.fetch_i64(sql.holds_any(new_range)));
    if (held != 0) {
        return std::nullopt;
    }
    if (known_rows || conversion.dialect.typed_by_row()) {
        return fresh_by_insert(conversion, sql, old_range, known_rows);
    }
    return fresh_by_count(conversion, sql, old_range);
}

// A range the interrupted run may have reached: counted first (a range it had finished needs
// no insert), its missing keys inserted, and what holds the values placed told.
tl::expected<RangeCounts, Error> compared_range(Conversion& conversion, const ServerSql& sql,
                                                const std::string& old_range,
                                                const std::string& new_range, Tally& tally) {
    Engine& engine = conversion.engine;
    TRY_ASSIGN(const RangeCounts counts, count_range(engine, sql.count(old_range, new_range)));
    std::uint64_t added = 0;
    if (counts.converted > counts.keyed) {
        TRY_ASSIGN(added, engine.execute(sql.insert(old_range)));
    }
    tally.added += added;
    if (added == counts.converted - counts.keyed) {
        tally.in_place += counts.in_place + added;
        return counts;
    }
    // Rows of one key within the range: which of them hold the values placed is told only now.
    TRY_ASSIGN(const RangeCounts after, count_range(engine, sql.count(old_range, new_range)));
    tally.in_place += after.in_place;
    return counts;
}

// The finishing's way with a range: inserted fresh where it can be, else compared; the rows
// the server cannot convert are the tool's.
class ResumeRanges final : public RangePath {
  public:
    // `counted`: every row is in a range and the server's, and the ranges' counts are exact.
    // `whole`: every time stamp is whole, and the bounds alone make a range.
    ResumeRanges(Conversion& conversion, const ServerSql& sql, UidSource& uids, const TsSpan& span,
                 bool counted, bool whole, Tally& tally)
        : conversion_(conversion),
          sql_(sql),
          uids_(uids),
          span_(span),
          counted_(counted),
          whole_(whole),
          tally_(tally) {}

    tl::expected<Next, Error> copy_range(const TsRange& range) override {
        auto fresh = fresh_range(conversion_, sql_, where(range, "o."), where(range, "g."),
                                 counted_ ? std::optional(range.rows) : std::nullopt);
        if (!fresh) {
            return failed(fresh.error());
        }
        std::optional<RangeCounts> counts = *fresh;
        if (counts) {
            tally_.added += counts->converted;
            tally_.in_place += counts->converted;
        } else {
            // A look-up that failed the insert is asked again by the count, which fails on its
            // own then.
            static_cast<void>(uids_.take_failure());
            auto compared =
                compared_range(conversion_, sql_, where(range, "o."), where(range, "g."), tally_);
            if (!compared) {
                return failed(compared.error());
            }
            counts = *compared;
        }
        in_ranges_ += counts->rows;
        left_ = counts->left;
        conversion_.transaction_ended();
        conversion_.progress.add(counts->converted,
                                 counts->rows - counts->left - counts->converted);
        return Next::Range;
    }

    // The rows of the range left to the tool, once their users are told.
    tl::expected<void, Error> range_told(const TsRange& range) override {
        if (left_ == 0) {
            return {};
        }
        return resume_in_tool(
            conversion_,
            fmt::format("{} AND NOT ({})", where(range, ""), conversion_.dialect.plain("")),
            tally_);
    }

    // The rows outside every range, unless the ranges held them all: finding none would read
    // the whole table once more. Also what a run stopped before this one may have left.
    tl::expected<void, Error> finish() override {
        const std::optional<std::uint64_t> total = conversion_.progress.total();
        if (!total || in_ranges_ < *total) {
            TRY(resume_in_tool(conversion_, fmt::format("NOT ({})", conversion_.dialect.ranged("")),
                               tally_));
        }
        return drop_uid_table(conversion_.engine);
    }

  private:
    // The rows of `range`, the columns qualified by `prefix`.
    std::string where(const TsRange& range, std::string_view prefix) const {
        const std::string bounds = ts_range(prefix, range.lower, range.upper, span_);
        return whole_ ? bounds
                      : fmt::format("{} AND {}", conversion_.dialect.ranged(prefix), bounds);
    }
    // A look-up that fails a statement is the error, rather than the statement's.
    tl::unexpected<Error> failed(Error error) {
        if (auto failure = uids_.take_failure()) {
            return tl::unexpected(std::move(*failure));
        }
        return tl::unexpected(std::move(error));
    }

    Conversion& conversion_;
    const ServerSql& sql_;
    UidSource& uids_;
    const TsSpan span_;
    const bool counted_, whole_;
    Tally& tally_;
    std::uint64_t in_ranges_ = 0;  // rows of the ranges done
    std::uint64_t left_ = 0;       // rows of the last range left to the tool
};

}  // namespace

tl::expected<void, Error> resume_on_server(Conversion& conversion, Tally& tally) {
    Engine& engine = conversion.engine;
    const Dialect& dialect = conversion.dialect;
    log::debug(LOG_TARGET, "history_gov rows converted by the server",
               {log::display("table", conversion.old_table)});
    TRY_ASSIGN(UidPlan plan, choose_uids(conversion, UidTable::Warnings::AtOnce));
    // Where the definition rules out NULL time stamps and names (never where each row's types
    // decide), every row is in a range and the server's, and the ranges' counts are exact;
    // with a uid function they are where every time stamp is whole.
    constexpr std::string_view kKey[] = {"ts", "username", "server_id"};
    TRY_ASSIGN(const bool nullable, dialect.may_hold_null(engine, conversion.old_table, kKey));
    TRY_ASSIGN(const TsSpan span, dialect.prepare_ranges(engine, conversion.old_table));
    const ServerSql sql(dialect, *plan.uids, conversion.old_table);
    ResumeRanges path(conversion, sql, *plan.uids, span, plan.told_as_met || !nullable,
                      plan.told_as_met, tally);
    return copy_by_ranges(conversion, plan.ranges, *plan.uids, path);
}

}  // namespace kelstats::db::migrations::history_gov
