#include "db/migrations/history_gov/resume_in_tool.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "core/try.hpp"
#include "db/engine/run_statement.hpp"
#include "db/migrations/catalogue.hpp"
#include "db/migrations/history_gov/tables.hpp"
#include "db/migrations/history_gov/tool_copy.hpp"

namespace kelstats::db::migrations::history_gov {

namespace {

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

constexpr std::string_view kKeyMatch =
    "g.ts = f.ts AND g.uid = f.uid AND g.server_id = f.server_id";

// The staging table's columns: its number in reading order, then the new table's.
std::vector<std::string_view> staging_columns() {
    std::vector<std::string_view> columns = {"seq"};
    columns.insert(columns.end(), std::begin(kInsertColumns), std::end(kInsertColumns));
    return columns;
}

tl::expected<void, Error> create_staging(Engine& engine) {
    const TableDef staging{kStaging, kStagingColumns, kStagingKey, {}, 0};
    for (const std::string& sql : {fmt::format("DROP TABLE IF EXISTS {}", kStaging),
                                   create_table_sql(staging, engine.kind())}) {
        TRY(run(engine, sql));
    }
    return {};
}

// Converts the old rows that `where` selects into the staging table, numbered in reading
// order. Gives the time stamp of each page's first row: the comparison goes range by range
// between them, so that no statement's intermediate result (which SQLite keeps in memory)
// outgrows a page.
tl::expected<std::vector<std::int64_t>, Error> stage(Conversion& conversion,
                                                     std::string_view where) {
    Engine& engine = conversion.engine;
    const std::vector<std::string_view> columns = staging_columns();
    constexpr std::size_t kWidth = std::size(kInsertColumns);
    std::int64_t sequence = 0;
    std::vector<SqlParam> numbered;
    std::vector<std::int64_t> boundaries;
    TRY(copy_pages(conversion, where, 0, [&](std::vector<SqlParam>& values) {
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
    }));
    return boundaries;
}

// The staged time stamps from boundary `i - 1` up to boundary `i`, open on a side without one.
std::string staged_range(const std::vector<std::int64_t>& boundaries, std::size_t i) {
    std::string range;
    if (i > 0) {
        range = fmt::format("f.ts >= {}", boundaries[i - 1]);
    }
    if (i < boundaries.size()) {
        range += fmt::format("{}f.ts < {}", range.empty() ? "" : " AND ", boundaries[i]);
    }
    return range.empty() ? "1 = 1" : range;
}

// Adds the first staged row of each key the new table lacks, then counts the staged rows
// whose very values it holds.
tl::expected<void, Error> add_staged(Conversion& conversion, std::vector<std::int64_t> boundaries,
                                     Tally& tally) {
    Engine& engine = conversion.engine;
    // Ranges of whole time stamps that cover every value whatever the reading order was (a
    // text ts sorts otherwise than its number): rows of one key always share a range.
    std::sort(boundaries.begin(), boundaries.end());
    boundaries.erase(std::unique(boundaries.begin(), boundaries.end()), boundaries.end());
    for (std::size_t i = 0; i <= boundaries.size(); ++i) {
        TRY_ASSIGN(const std::uint64_t inserted,
                   engine.execute(fmt::format(
                       "INSERT INTO {0} ({1}) SELECT {2} FROM {3} f LEFT JOIN {0} g ON {4} WHERE "
                       "g.ts IS NULL AND {5} AND NOT EXISTS (SELECT 1 FROM {3} e WHERE e.ts = "
                       "f.ts AND e.uid = f.uid AND e.server_id = f.server_id AND e.seq < f.seq)",
                       kTable, column_list(""), column_list("f."), kStaging, kKeyMatch,
                       staged_range(boundaries, i))));
        tally.added += inserted;
    }
    std::string same(kKeyMatch);
    for (const std::string_view column : kInsertColumns) {
        same += " AND " + conversion.dialect.same_value(fmt::format("g.{}", column),
                                                        fmt::format("f.{}", column));
    }
    TRY_ASSIGN(const std::int64_t matching,
               engine.fetch_i64(fmt::format("SELECT COUNT(*) FROM {} f JOIN {} g ON {}", kStaging,
                                            kTable, same)));
    tally.in_place += static_cast<std::uint64_t>(matching);
    return {};
}

}  // namespace

tl::expected<void, Error> resume_in_tool(Conversion& conversion, std::string_view where,
                                         Tally& tally) {
    Engine& engine = conversion.engine;
    TRY(create_staging(engine));
    const std::uint64_t staged_before = conversion.progress.copied();
    TRY_ASSIGN(std::vector<std::int64_t> boundaries, stage(conversion, where));
    if (conversion.progress.copied() > staged_before) {
        TRY(add_staged(conversion, std::move(boundaries), tally));
    }
    return run(engine, fmt::format("DROP TABLE {}", kStaging));
}

}  // namespace kelstats::db::migrations::history_gov
