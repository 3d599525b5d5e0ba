#include "db/migrations/history_gov/server_copy.hpp"

#include <fmt/format.h>

#include <memory>

#include "core/log.hpp"
#include "db/migrations/history_gov/old_rows.hpp"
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
        auto taken = engine.execute(sql.take_back(boundary, position - boundary));
        if (!taken) {
            return tl::unexpected(taken.error());
        }
        conversion.progress.go_back_to(boundary, *taken);
    }
    if (auto copied = copy_pages(conversion, "", boundary, into_new_table(engine)); !copied) {
        return copied;
    }
    return uids.done();
}

// SQLite runs the tool's own function for the uids, which looks each pair up as the inserts
// meet it; the other servers join a table of them, filled by one read of the pairs before.
tl::expected<Ranges, Error> prepare_uids(Conversion& conversion, std::unique_ptr<UidSource>& uids) {
    if (conversion.dialect.uids_by_function()) {
        auto defined = UidFunction::define(conversion);
        if (!defined) {
            return tl::unexpected(defined.error());
        }
        uids = std::move(*defined);
        auto ranges = plan_by_time_stamps(conversion);
        if (ranges) {
            conversion.progress.set_total(ranges->all);
        }
        return ranges;
    }
    auto table = std::make_unique<UidTable>(conversion);
    auto ranges = table->fill(UidTable::Warnings::RangeByRange);
    uids = std::move(table);
    return ranges;
}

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
    auto count = engine.fetch_i64(
        fmt::format("SELECT COUNT(*) FROM {} WHERE {}", table, dialect.out_of_place_rows()));
    if (!count) {
        return tl::unexpected(count.error());
    }
    return *count == 0;
}

tl::expected<void, Error> copy_on_server(Conversion& conversion) {
    Engine& engine = conversion.engine;
    log::debug(LOG_TARGET, "history_gov rows converted by the server",
               {log::display("table", conversion.old_table)});
    std::unique_ptr<UidSource> uids;
    auto ranges = prepare_uids(conversion, uids);
    if (!ranges) {
        return tl::unexpected(ranges.error());
    }
    auto span = conversion.dialect.prepare_ranges(engine, conversion.old_table);
    if (!span) {
        return tl::unexpected(span.error());
    }
    const ServerSql sql(conversion.dialect, *uids, conversion.old_table);

    std::uint64_t position = 0;  // reading positions the server has copied
    std::optional<std::int64_t> lower;
    for (std::size_t next = 0; next < ranges->count(); ++next) {
        // A range holds every row of its time stamps. On SQLite a text sorts after every
        // number, so the last range holds the texts too, and a fraction lies within a range:
        // either makes its range fail, as it should.
        const std::optional<std::int64_t> upper = ranges->upper(next);
        const std::uint64_t rows = ranges->rows_of(next);
        if (rows > 0) {
            auto added = engine.execute(sql.insert_first(ts_range("o.", lower, upper, *span)));
            if (!added) {
                if (auto failure = uids->take_failure()) {
                    return tl::unexpected(std::move(*failure));
                }
                log::debug(LOG_TARGET, "history_gov rows go on in the tool",
                           {log::value("error", added.error().display())});
                return go_on_in_tool(conversion, sql, *uids, position);
            }
            if (auto r = inserted_from_range(*added, rows); !r) {
                return r;
            }
            conversion.progress.add(*added, rows - *added);
            position += rows;
            conversion.transaction_ended();
        }
        uids->tell_met(conversion.users, upper);
        if (upper) {
            conversion.progress.report();
            lower = upper;
        }
    }

    // PostgreSQL's NULL time stamps, last in reading order, are the tool's.
    auto rest = engine.fetch_i64(
        fmt::format("SELECT COUNT(*) FROM {} WHERE ts IS NULL", conversion.old_table));
    if (!rest) {
        return tl::unexpected(rest.error());
    }
    if (*rest > 0) {
        return go_on_in_tool(conversion, sql, *uids, position);
    }
    return uids->done();
}

}  // namespace kelstats::db::migrations::history_gov
