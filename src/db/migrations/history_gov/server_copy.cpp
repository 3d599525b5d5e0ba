#include "db/migrations/history_gov/server_copy.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/try.hpp"
#include "db/migrations/history_gov/range_driver.hpp"
#include "db/migrations/history_gov/server_sql.hpp"
#include "db/migrations/history_gov/tables.hpp"
#include "db/migrations/history_gov/tool_copy.hpp"
#include "db/migrations/history_gov/uid_source.hpp"

namespace kelstats::db::migrations::history_gov {

namespace {

namespace log = core::log;

// After the server copied the rows before reading position `position`: takes back those after
// the last page boundary, then copies the rest in the tool, page by page from that boundary.
tl::expected<void, Error> go_on_in_tool(Conversion& conversion, const ServerSql& sql,
                                        UidSource& uids, std::uint64_t position) {
    Engine& engine = conversion.engine;
    const std::uint64_t boundary = position - position % conversion.context.page_size;
    if (boundary < position) {
        TRY_ASSIGN(const std::uint64_t taken,
                   engine.execute(sql.take_back(boundary, position - boundary)));
        conversion.progress.go_back_to(boundary, taken);
    }
    if (auto copied = copy_pages(conversion, "", boundary, into_new_table(engine)); !copied) {
        return copied;
    }
    return uids.done();
}

// The first copy's way with a range: one INSERT ... SELECT, which fails whole on a key met
// twice or a value only the tool converts; the tool then takes over from the last page
// boundary.
class FirstCopy final : public RangePath {
  public:
    FirstCopy(Conversion& conversion, const ServerSql& sql, UidSource& uids, const TsSpan& span)
        : conversion_(conversion), sql_(sql), uids_(uids), span_(span) {}

    // A range holds every row of its time stamps. On SQLite a text sorts after every number,
    // so the last range holds the texts too, and a fraction lies within a range: either makes
    // its range fail, as it should.
    tl::expected<Next, Error> copy_range(const TsRange& range) override {
        if (range.rows == 0) {
            return Next::Range;
        }
        auto added = conversion_.engine.execute(
            sql_.insert_first(ts_range("o.", range.lower, range.upper, span_)));
        if (!added) {
            if (auto failure = uids_.take_failure()) {
                return tl::unexpected(std::move(*failure));
            }
            log::debug(LOG_TARGET, "history_gov rows go on in the tool",
                       {log::value("error", added.error().display())});
            TRY(go_on_in_tool(conversion_, sql_, uids_, position_));
            return Next::Finished;
        }
        TRY(inserted_from_range(*added, range.rows));
        conversion_.progress.add(*added, range.rows - *added);
        position_ += range.rows;
        conversion_.transaction_ended();
        return Next::Range;
    }

    // PostgreSQL's NULL time stamps, last in reading order, are the tool's.
    tl::expected<void, Error> finish() override {
        TRY_ASSIGN(const std::int64_t rest,
                   conversion_.engine.fetch_i64(fmt::format(
                       "SELECT COUNT(*) FROM {} WHERE ts IS NULL", conversion_.old_table)));
        if (rest > 0) {
            return go_on_in_tool(conversion_, sql_, uids_, position_);
        }
        return uids_.done();
    }

  private:
    Conversion& conversion_;
    const ServerSql& sql_;
    UidSource& uids_;
    const TsSpan span_;
    std::uint64_t position_ = 0;  // reading positions the server has copied
};

}  // namespace

tl::expected<bool, Error> server_can_copy(Conversion& conversion, const std::string& table) {
    Engine& engine = conversion.engine;
    const Dialect& dialect = conversion.dialect;
    auto columns = dialect.converts_columns(engine, table);
    if (!columns || !*columns) {
        return columns;
    }
    // Rows the ranges cannot hold in their reading place. A definition that rules them out
    // spares a read of the whole table.
    if (const auto checked = dialect.out_of_place_columns(); !checked.empty()) {
        auto nullable = dialect.may_hold_null(engine, table, checked);
        if (!nullable || !*nullable) {
            return nullable.map([](bool) { return true; });
        }
    }
    TRY_ASSIGN(const std::int64_t count,
               engine.fetch_i64(fmt::format("SELECT COUNT(*) FROM {} WHERE {}", table,
                                            dialect.out_of_place_rows())));
    return count == 0;
}

tl::expected<void, Error> copy_on_server(Conversion& conversion) {
    log::debug(LOG_TARGET, "history_gov rows converted by the server",
               {log::display("table", conversion.old_table)});
    TRY_ASSIGN(UidPlan plan, choose_uids(conversion, UidTable::Warnings::RangeByRange));
    TRY_ASSIGN(const TsSpan span,
               conversion.dialect.prepare_ranges(conversion.engine, conversion.old_table));
    const ServerSql sql(conversion.dialect, *plan.uids, conversion.old_table);
    FirstCopy path(conversion, sql, *plan.uids, span);
    return copy_by_ranges(conversion, plan.ranges, *plan.uids, path);
}

}  // namespace kelstats::db::migrations::history_gov
