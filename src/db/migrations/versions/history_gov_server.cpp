#include "db/migrations/versions/history_gov_server.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "core/text.hpp"
#include "db/migrations/catalogue.hpp"
#include "db/migrations/introspection.hpp"

namespace kelstats::db::migrations::versions::m_15fed017ca0b_add_uid_column {

namespace {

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

tl::expected<void, Error> run(Engine& engine, const std::string& sql) {
    if (auto r = engine.execute(sql); !r) {
        return tl::unexpected(r.error());
    }
    return {};
}

}  // namespace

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
            types[core::ascii_lower(row[0].second)] = core::ascii_lower(row[1].second);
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

tl::expected<bool, Error> may_hold_null(Engine& engine, const std::string& table,
                                        std::span<const std::string_view> columns) {
    if (engine.kind() == DbKind::Sqlite) {
        return true;
    }
    std::string names;
    for (const std::string_view column : columns) {
        names += fmt::format("{}'{}'", names.empty() ? "" : ", ", column);
    }
    return engine
        .fetch_i64(fmt::format(
            "SELECT COUNT(*) FROM information_schema.columns WHERE table_schema = {} AND "
            "table_name = '{}' AND column_name IN ({}) AND is_nullable = 'YES'",
            engine.kind() == DbKind::Postgresql ? "current_schema()" : "DATABASE()", table, names))
        .map([](std::int64_t n) { return n > 0; });
}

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
    return sql.empty() ? "1 = 1" : sql;
}

tl::expected<TsSpan, Error> ts_span(Engine& engine, const std::string& old_table) {
    TsSpan span;
    if (engine.kind() != DbKind::Postgresql) {
        return span;
    }
    // Statistics of the fresh uid table (the old table's were seen to before the pairs), so
    // that a range is read through the time stamp index rather than by scanning the whole
    // table, which a join with a small table otherwise invites.
    if (auto r = run(engine, fmt::format("ANALYZE {}", kUids)); !r) {
        return tl::unexpected(r.error());
    }
    auto rows = engine.fetch_rows(fmt::format("SELECT MIN(ts), MAX(ts) FROM {}", old_table), {});
    if (!rows) {
        return tl::unexpected(rows.error());
    }
    if (rows->size() == 1 && rows->front().size() == 2) {
        span.least = core::parse_integer<std::int64_t>(rows->front()[0].second);
        span.greatest = core::parse_integer<std::int64_t>(rows->front()[1].second);
    }
    return span;
}

namespace {

// A table the server has never analysed (one filled and converted within the hour, say) has
// no statistics: its planner then sorts the whole table to group the pairs and scans it whole
// for every range. A table in service has them from autovacuum, and they survive the rename.
tl::expected<void, Error> analyse_if_never(Engine& engine, const std::string& table) {
    if (engine.kind() != DbKind::Postgresql) {
        return {};
    }
    auto rows = engine.fetch_rows(
        fmt::format("SELECT reltuples FROM pg_class WHERE oid = '{}'::regclass", table), {});
    if (!rows) {
        return tl::unexpected(rows.error());
    }
    // -1 before the first ANALYZE or VACUUM since PostgreSQL 14, 0 before that.
    const bool never = rows->size() != 1 || rows->front().size() != 1 ||
                       rows->front().front().second.starts_with('-') ||
                       rows->front().front().second == "0";
    return never ? run(engine, fmt::format("ANALYZE {}", table)) : tl::expected<void, Error>{};
}

// The old table's number of rows of each time stamp, in time stamp order. An SQLite reader keeps
// every other writer of the database from committing while it reads, so there the groups come
// a slice per statement, each going on after the last whole time stamp read and sized to take
// about a quarter of a second. A slice that ends on a time stamp that is not a whole number
// (SQLite orders NULL, numbers, then text) is followed by the rest in one statement.
tl::expected<void, Error> read_ts_groups(Engine& engine, const std::string& old_table,
                                         std::size_t chunk_rows,
                                         const Engine::ChunkConsumer& consume) {
    const std::string groups =
        fmt::format("SELECT ts, COUNT(*) FROM {}{{}} GROUP BY ts ORDER BY ts", old_table);
    if (engine.kind() != DbKind::Sqlite) {
        return engine.read_grouped_in_chunks(fmt::format(fmt::runtime(groups), ""), chunk_rows,
                                             consume);
    }
    using Clock = std::chrono::steady_clock;
    constexpr std::chrono::duration<double> kSlice = std::chrono::milliseconds(250);
    std::uint64_t limit = 1000;
    std::uint64_t read_so_far = 0;
    std::optional<std::int64_t> after;  // the last time stamp read, when whole
    while (true) {
        std::uint64_t got = 0;
        bool whole = true;
        const Clock::time_point started = Clock::now();
        auto read = engine.read_in_chunks(
            fmt::format("{} LIMIT {}",
                        fmt::format(fmt::runtime(groups),
                                    after ? fmt::format(" WHERE ts > {}", *after) : ""),
                        limit),
            chunk_rows, [&](const RowChunk& chunk) -> tl::expected<void, Error> {
                got += chunk.rows;
                if (chunk.rows > 0) {
                    const RowChunk::Number last = chunk.number(chunk.rows - 1, 0);
                    whole = last.kind == RowChunk::Number::Kind::Integer;
                    after = last.integer;
                }
                return consume(chunk);
            });
        if (!read) {
            return read;
        }
        read_so_far += got;
        if (got < limit) {
            return {};
        }
        if (!whole) {
            return engine.read_in_chunks(
                fmt::format("{} LIMIT -1 OFFSET {}", fmt::format(fmt::runtime(groups), ""),
                            read_so_far),
                chunk_rows, consume);
        }
        const double took =
            std::max(1e-3, std::chrono::duration<double>(Clock::now() - started).count());
        limit = std::clamp<std::uint64_t>(
            static_cast<std::uint64_t>(static_cast<double>(limit) * kSlice.count() / took), 100,
            1000000);
    }
}

// The ranges as the pairs' grouping would find them, from the number of rows of each time
// stamp, in order: a range closes with the time stamp that brings it to a page. One read of the
// time stamp index instead of one per range. PostgreSQL's NULL time stamps come last, in no
// range. On SQLite a time stamp that is not a whole number stays in its range, whose insert it
// then fails, as a first attempt's plan keeps it; where it would close a range the plan ends,
// and the last range takes the rest (a text sorts after every number). Yields the rows counted.
tl::expected<std::uint64_t, Error> histogram_ranges(Engine& engine, const std::string& old_table,
                                                    std::size_t page_size, Ranges& ranges) {
    const bool sqlite = engine.kind() == DbKind::Sqlite;
    std::uint64_t rows = 0;
    std::uint64_t in_range = 0;
    std::uint64_t unranged = 0;
    bool planning = true;
    auto read = read_ts_groups(
        engine, old_table, page_size, [&](const RowChunk& chunk) -> tl::expected<void, Error> {
            for (std::size_t row = 0; row < chunk.rows; ++row) {
                const RowChunk::Number number = chunk.number(row, 0);
                std::optional<std::int64_t> ts;
                if (number.kind == RowChunk::Number::Kind::Integer) {
                    ts = number.integer;
                } else if (!sqlite) {
                    ts = core::parse_integer<std::int64_t>(chunk.at(row, 0));
                }
                ranges.whole = ranges.whole && ts.has_value();
                const RowChunk::Number count = chunk.number(row, 1);
                const std::uint64_t n =
                    count.kind == RowChunk::Number::Kind::Integer
                        ? static_cast<std::uint64_t>(count.integer)
                        : core::parse_integer<std::uint64_t>(chunk.at(row, 1)).value_or(0);
                rows += n;
                if (!planning) {
                    continue;
                }
                if (!ts && !sqlite) {
                    unranged += n;
                    continue;
                }
                in_range += n;
                if (in_range >= page_size) {
                    if (!ts) {
                        planning = false;  // no range closes on a value that is not whole
                        continue;
                    }
                    ranges.bounds.push_back(*ts);
                    ranges.rows.push_back(in_range);
                    in_range = 0;
                }
            }
            return {};
        });
    if (!read) {
        return tl::unexpected(read.error());
    }
    ranges.ranged = rows - std::min(unranged, rows);
    return rows;
}

}  // namespace

tl::expected<void, Error> inserted_from_range(std::uint64_t inserted, std::uint64_t rows) {
    if (inserted > rows) {
        return tl::unexpected(Error::database(
            fmt::format("the server inserted {} rows from a range of {}", inserted, rows)));
    }
    return {};
}

tl::expected<void, Error> plan_ranges(Engine& engine, const std::string& old_table,
                                      std::size_t page_size, Copier& copier, Ranges& ranges) {
    tl::expected<std::uint64_t, Error> rows = 0;
    auto read = with_temp_on_disk(engine, [&]() -> tl::expected<void, Error> {
        rows = histogram_ranges(engine, old_table, page_size, ranges);
        return rows.map([](std::uint64_t) {});
    });
    if (!read) {
        return read;
    }
    copier.set_total(*rows);
    return {};
}

tl::expected<void, Error> resolve_pairs(Engine& engine, const ServerSide& server,
                                        const std::string& old_table, std::size_t page_size,
                                        Copier& copier, std::vector<UnknownPair>* unknown,
                                        Ranges* ranges) {
    for (const std::string& sql :
         {fmt::format("DROP TABLE IF EXISTS {}", kUids), create_uids_sql(engine.kind())}) {
        if (auto r = run(engine, sql); !r) {
            return r;
        }
    }
    if (auto r = analyse_if_never(engine, old_table); !r) {
        return r;
    }
    std::unordered_set<std::string> seen;
    std::string key;
    std::vector<SqlParam> values;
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
    std::uint64_t rows = 0;
    // The ranges as a first attempt's copy would find them, without its read of a page of the
    // index per range: the range's rows so far, and the time stamp that closes it once it holds
    // a page (the rows that share it still belong to it).
    Ranges* const by_histogram = server.reads_every_row() ? nullptr : ranges;
    bool planning = ranges != nullptr && by_histogram == nullptr;
    std::uint64_t in_range = 0;
    std::optional<std::int64_t> closing;
    const auto plan = [&](const RowChunk::Number& ts) {
        const bool whole = ts.kind == RowChunk::Number::Kind::Integer;
        if (closing && !(whole && ts.integer == *closing)) {
            ranges->rows.push_back(in_range);
            closing.reset();
            in_range = 0;
        }
        ++in_range;
        if (!closing && in_range == page_size) {
            if (whole) {
                ranges->bounds.push_back(ts.integer);
                closing = ts.integer;
            } else {
                planning = false;  // the last range takes the rest
            }
        }
    };
    const auto take = [&](const RowChunk& chunk) -> tl::expected<void, Error> {
        for (std::size_t row = 0; row < chunk.rows; ++row) {
            // The number as read, not its text, which a chunk would keep for every row.
            const RowChunk::Number count = chunk.number(row, 3);
            rows += count.kind == RowChunk::Number::Kind::Integer
                        ? static_cast<std::uint64_t>(count.integer)
                        : core::parse_integer<std::uint64_t>(chunk.at(row, 3)).value_or(0);
            if (planning) {
                plan(chunk.number(row, 2));
            }
            const std::string_view username = chunk.at(row, 0);
            const std::string_view server_id = chunk.at(row, 1);
            // A NULL reads as the word, as the tool's path reads it: such rows are the
            // tool's, and the word's own pair is taken once.
            key.assign(std::to_string(username.size())).append(1, ':');
            key.append(username).append(server_id);
            if (seen.contains(key)) {
                continue;
            }
            seen.insert(key);
            auto uid = unknown ? copier.uid_quietly(username, server_id)
                               : copier.uid_of(username, server_id);
            if (!uid) {
                return tl::unexpected(uid.error());
            }
            if (unknown && *uid <= 0) {
                UnknownPair pair{std::string(username), std::string(server_id), {}};
                const RowChunk::Number first = chunk.number(row, 2);
                if (first.kind == RowChunk::Number::Kind::Integer) {
                    pair.first_ts = first.integer;
                } else if (first.kind == RowChunk::Number::Kind::Real) {
                    pair.first_ts = first.real;
                } else if (auto whole = core::parse_integer<std::int64_t>(chunk.at(row, 2))) {
                    pair.first_ts = *whole;  // a back end that reads numbers as text
                }
                unknown->push_back(std::move(pair));
            }
            if (*uid > 0) {
                values.push_back(SqlParam::Text(std::string(username)));
                values.push_back(SqlParam::Text(std::string(server_id)));
                values.push_back(SqlParam::Int(*uid));
            }
        }
        return flush();
    };
    // An old table without the key that gives the reading order is sorted whole. Where the
    // pairs are grouped by the server, it may share the grouping among processes.
    auto read = with_temp_on_disk(engine, [&] {
        return server.reads_every_row()
                   ? read_in_reading_order(engine, old_table, "username, server_id, ts",
                                           "username, server_id, ts, 1", "", 0, page_size, take)
                   : engine.read_grouped_in_chunks(server.pairs(old_table), page_size, take);
    });
    if (!read) {
        return read;
    }
    if (auto r = flush(); !r) {
        return r;
    }
    copier.set_total(rows);
    if (by_histogram != nullptr) {
        return histogram_ranges(engine, old_table, page_size, *by_histogram).map([](std::uint64_t) {
        });
    }
    if (ranges != nullptr) {
        if (closing) {
            ranges->rows.push_back(in_range);
        }
        ranges->ranged = rows;
    }
    return {};
}

}  // namespace kelstats::db::migrations::versions::m_15fed017ca0b_add_uid_column
