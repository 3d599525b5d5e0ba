/*
 * Reads the old table's pairs chunk by chunk, handing each new pair to the sink while summing the
 * row counts into the progress total. Where the dialect does not group the pairs, the same pass
 * feeds the range planner; where it does, the time stamps are read separately once the pairs are
 * done. A failed read or sink call ends the work with its error and no ranges.
 */
#include "db/migrations/history_gov/old_rows.hpp"

#include <unordered_set>

#include "core/try.hpp"
#include "db/sql/cell_number.hpp"

namespace kelstats::db::migrations::history_gov {

namespace {

// A count as read, not its text, which a chunk would keep for every row.
std::uint64_t count_at(const RowChunk& chunk, std::size_t row, std::size_t column) {
    // A count that does not read as an unsigned integer adds no rows.
    return integer_at<std::uint64_t>(chunk, row, column).value_or(0);
}

decltype(UnknownPair::first_ts) first_ts_at(const RowChunk& chunk, std::size_t row,
                                            std::size_t column) {
    const RowChunk::Number first = chunk.number(row, column);
    // A real is returned as it is, so 12.5 keeps its fraction; a value that is neither real nor
    // readable as an integer becomes monostate.
    if (first.kind == RowChunk::Number::Kind::Real) {
        return first.real;
    }
    if (auto whole = integer_at<std::int64_t>(chunk, row, column)) {
        return *whole;
    }
    return std::monostate{};
}

}  // namespace

tl::expected<Ranges, Error> plan_by_time_stamps(Conversion& conversion) {
    const Dialect& dialect = conversion.dialect;
    Engine& engine = conversion.engine;
    const std::size_t page_size = conversion.context.page_size;
    RangePlanner planner(page_size, dialect.not_whole());
    TRY(dialect.with_temp_on_disk(engine, [&] {
        return dialect.read_ts_groups(engine, conversion.old_table, page_size,
                                      [&](const RowChunk& chunk) -> tl::expected<void, Error> {
                                          for (std::size_t row = 0; row < chunk.rows; ++row) {
                                              planner.add(dialect.whole_ts(chunk, row, 0),
                                                          count_at(chunk, row, 1));
                                          }
                                          return {};
                                      });
    }));
    return std::move(planner).finish();
}

tl::expected<Ranges, Error> read_pairs(Conversion& conversion, const PairSink& sink) {
    const Dialect& dialect = conversion.dialect;
    Engine& engine = conversion.engine;
    const std::size_t page_size = conversion.context.page_size;
    TRY(dialect.analyse_if_never(engine, conversion.old_table));
    // Read from every row, the pairs come with the rows' time stamps in reading order: the
    // ranges come with them at no further read.
    RangePlanner planner(page_size, dialect.not_whole());
    std::uint64_t rows = 0;
    std::unordered_set<std::string> seen;
    std::string key;
    const auto take = [&](const RowChunk& chunk) -> tl::expected<void, Error> {
        for (std::size_t row = 0; row < chunk.rows; ++row) {
            const std::uint64_t count = count_at(chunk, row, 3);
            // Added before the duplicate check, so the total covers repeated pairs: three
            // ungrouped rows of one pair add 3 but reach the sink once.
            rows += count;
            if (!dialect.groups_pairs()) {
                planner.add(dialect.whole_ts(chunk, row, 2), count);
            }
            const std::string_view username = chunk.at(row, 0);
            const std::string_view server_id = chunk.at(row, 1);
            // The set lives across chunks, so a pair met again in a later chunk is skipped too,
            // and the sink gets the time stamp of the first meeting only.
            if (!seen.insert(pair_key(key, username, server_id)).second) {
                continue;
            }
            if (auto r = sink.pair(username, server_id, first_ts_at(chunk, row, 2)); !r) {
                return r;
            }
        }
        return sink.chunk_done();
    };
    // An old table without the key that gives the reading order is sorted whole. Where the
    // pairs are grouped by the server, it may share the grouping among processes.
    TRY(dialect.with_temp_on_disk(engine, [&] {
        // Both reads must give user name, server id, time stamp and count in this order, since
        // take reads them by position; the literal 1 makes each ungrouped row count once.
        return dialect.groups_pairs()
                   ? engine.read_grouped_in_chunks(dialect.pairs_sql(conversion.old_table),
                                                   page_size, take)
                   : dialect.read_in_reading_order(
                         engine, conversion.old_table, "username, server_id, ts",
                         "username, server_id, ts, 1", "", 0, page_size, take);
    }));
    conversion.progress.set_total(rows);
    // With grouped pairs the local planner was never fed, so the ranges need their own read.
    return dialect.groups_pairs() ? plan_by_time_stamps(conversion) : std::move(planner).finish();
}

}  // namespace kelstats::db::migrations::history_gov
