#include "db/migrations/versions/history_gov_first_copy.hpp"

#include <fmt/format.h>

#include <variant>
#include <vector>

#include "core/log.hpp"
#include "core/text.hpp"
#include "db/migrations/versions/history_gov_pair_uids.hpp"
#include "db/migrations/versions/history_gov_server.hpp"

namespace kelstats::db::migrations::versions::m_15fed017ca0b_add_uid_column {

namespace {

namespace log = core::log;

tl::expected<void, Error> drop_uids(Engine& engine, const ServerSide& server) {
    if (!server.uses_uid_table()) {
        return {};
    }
    if (auto r = engine.execute(fmt::format("DROP TABLE {}", kUids)); !r) {
        return tl::unexpected(r.error());
    }
    return {};
}

// The new table's rows are inserted as the tool's pages insert them.
tl::expected<std::uint64_t, Error> insert_page(Engine& engine, std::span<const SqlParam> values) {
    return engine.insert_rows(kTable, kInsertColumns, values);
}

// After the server copied the rows before reading position `position`: takes back those after
// the last page boundary, then copies the rest in the tool, page by page from that boundary.
tl::expected<void, Error> go_on_in_tool(Engine& engine, const ServerSide& server,
                                        const UpgradeContext& context, const std::string& old_table,
                                        Copier& copier, std::uint64_t position) {
    const std::uint64_t boundary = position - position % context.page_size;
    if (boundary < position) {
        auto taken = engine.execute(server.take_back(old_table, boundary, position - boundary));
        if (!taken) {
            return tl::unexpected(taken.error());
        }
        copier.copied -= std::min(*taken, copier.copied);
        copier.skipped = boundary - std::min(boundary, copier.copied);
    }
    auto copied =
        copy_pages(engine, old_table, "", boundary, context.page_size, copier, nullptr,
                   [&](std::span<const SqlParam> values) { return insert_page(engine, values); });
    if (!copied) {
        return copied;
    }
    return drop_uids(engine, server);
}

// Whether the pair's first row lies at or before time stamp `upper` (anywhere, without one).
bool met_by(const UnknownPair& pair, std::optional<std::int64_t> upper) {
    if (const auto* whole = std::get_if<std::int64_t>(&pair.first_ts)) {
        return !upper || *whole <= *upper;
    }
    if (const auto* real = std::get_if<double>(&pair.first_ts)) {
        return !upper || *real <= static_cast<double>(*upper);
    }
    return false;  // a NULL or a text: after every range
}

}  // namespace

tl::expected<bool, Error> server_can_copy(Engine& engine, const std::string& old_table) {
    auto columns = server_can_convert(engine, old_table);
    if (!columns || !*columns) {
        return columns;
    }
    // Rows the ranges cannot hold in their reading place: NULL time stamps, which come first
    // on SQLite and MySQL, and (where a column's type cannot rule them out) NULL names. A
    // definition that rules them out spares a read of the whole table.
    std::string lacking;
    std::vector<std::string_view> checked;
    switch (engine.kind()) {
        case DbKind::Sqlite:
            lacking = "ts IS NULL";
            break;
        case DbKind::Mysql:
            lacking = "ts IS NULL OR username IS NULL OR server_id IS NULL";
            checked = {"ts", "username", "server_id"};
            break;
        case DbKind::Postgresql:
            lacking = "username IS NULL OR server_id IS NULL";
            checked = {"username", "server_id"};
            break;
    }
    if (!checked.empty()) {
        auto nullable = may_hold_null(engine, old_table, checked);
        if (!nullable || !*nullable) {
            return nullable.map([](bool) { return true; });
        }
    }
    auto count =
        engine.fetch_i64(fmt::format("SELECT COUNT(*) FROM {} WHERE {}", old_table, lacking));
    if (!count) {
        return tl::unexpected(count.error());
    }
    return *count == 0;
}

tl::expected<void, Error> copy_on_server(Engine& engine, const UpgradeContext& context,
                                         const std::string& old_table, Copier& copier) {
    log::debug(LOG_TARGET, "history_gov rows converted by the server",
               {log::display("table", old_table)});
    // SQLite runs the tool's own function for the uids, which looks each pair up as the inserts
    // meet it; the other servers join a table of them, filled by one read of the pairs before.
    auto defined = PairUids::define(engine, copier);
    if (!defined) {
        return tl::unexpected(defined.error());
    }
    const std::unique_ptr<PairUids> pair_uids = std::move(*defined);
    const ServerSide server(engine.kind(), PairUids::source(pair_uids));
    std::vector<UnknownPair> unknown;
    Ranges ranges;
    if (pair_uids) {
        if (auto r = plan_ranges(engine, old_table, context.page_size, copier, ranges); !r) {
            return r;
        }
    } else if (auto r = resolve_pairs(engine, server, old_table, context.page_size, copier,
                                      &unknown, &ranges);
               !r) {
        return r;
    }
    std::size_t told = 0;
    auto span = ts_span(engine, old_table);
    if (!span) {
        return tl::unexpected(span.error());
    }

    std::uint64_t position = 0;  // reading positions the server has copied
    std::optional<std::int64_t> lower;
    for (std::size_t next = 0;; ++next) {
        // The time stamp of the page's last row, found as the pairs were resolved; a range
        // holds every row of its time stamps. On SQLite a text sorts after every number, so
        // the last range holds the texts too, and a fraction lies within a range: either
        // makes its range fail, as it should.
        const std::optional<std::int64_t> upper =
            next < ranges.bounds.size() ? std::optional(ranges.bounds[next]) : std::nullopt;
        const std::string range = ts_range("o.", lower, upper, *span);
        const std::uint64_t rows = ranges.rows_of(next);
        if (rows > 0) {
            auto added = engine.execute(server.insert_first(old_table, range));
            if (!added) {
                if (auto failure = pair_uids ? pair_uids->take_failure() : std::nullopt) {
                    return tl::unexpected(std::move(*failure));
                }
                log::debug(LOG_TARGET, "history_gov rows go on in the tool",
                           {log::value("error", added.error().display())});
                return go_on_in_tool(engine, server, context, old_table, copier, position);
            }
            if (auto r = inserted_from_range(*added, rows); !r) {
                return r;
            }
            copier.copied += *added;
            copier.skipped += rows - *added;
            position += rows;
            copier.turns.transaction_ended();
        }
        if (pair_uids) {
            for (const UnknownPair& pair : pair_uids->take_unknown()) {
                copier.tell_unknown(pair.username, pair.server_id);
            }
        }
        for (; told < unknown.size() && met_by(unknown[told], upper); ++told) {
            copier.tell_unknown(unknown[told].username, unknown[told].server_id);
        }
        if (!upper) {
            break;
        }
        copier.report_progress();
        lower = upper;
    }

    // PostgreSQL's NULL time stamps, last in reading order, are the tool's.
    auto rest =
        engine.fetch_i64(fmt::format("SELECT COUNT(*) FROM {} WHERE ts IS NULL", old_table));
    if (!rest) {
        return tl::unexpected(rest.error());
    }
    if (*rest > 0) {
        return go_on_in_tool(engine, server, context, old_table, copier, position);
    }
    return drop_uids(engine, server);
}

}  // namespace kelstats::db::migrations::versions::m_15fed017ca0b_add_uid_column
