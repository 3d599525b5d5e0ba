/*
 * Turns a chunk of old rows into one flat list of INSERT parameters. Column positions are resolved
 * once per chunk, then each row's uid is looked up, and only a row with a uid appends its values.
 * Callers cut the list into rows by a fixed width, so each converted row must append the same ten
 * values in the same order.
 */
#include "db/migrations/history_gov/row_conversion.hpp"

#include <array>
#include <optional>
#include <string>

#include "core/text.hpp"
#include "core/try.hpp"
#include "db/migrations/history_gov/tables.hpp"
#include "db/sql/cell_number.hpp"

namespace kelstats::db::migrations::history_gov {

namespace {

// Where each wanted column stands in a chunk (names compared ignoring ASCII case), or
// nothing when the chunk lacks it.
struct ColumnPositions {
    std::optional<std::size_t> ts, username, server_id;
    std::array<std::optional<std::size_t>, 3> floats;
    std::array<std::optional<std::size_t>, 4> limits;

    explicit ColumnPositions(const std::vector<std::string>& columns) {
        const auto find = [&](std::string_view name) -> std::optional<std::size_t> {
            // The first match wins when two names differ only in case.
            for (std::size_t i = 0; i < columns.size(); ++i) {
                if (core::eq_ignore_ascii_case(columns[i], name)) {
                    return i;
                }
            }
            return std::nullopt;
        };
        ts = find("ts");
        username = find("username");
        server_id = find("server_id");
        for (std::size_t i = 0; i < floats.size(); ++i) {
            floats[i] = find(kFloatColumns[i]);
        }
        for (std::size_t i = 0; i < limits.size(); ++i) {
            limits[i] = find(kLimitColumns[i]);
        }
    }
};

}  // namespace

tl::expected<ConvertedRows, Error> convert_rows(const RowChunk& chunk, const UidOf& uid_of,
                                                std::vector<SqlParam>& values) {
    const ColumnPositions at(chunk.columns);
    ConvertedRows counts;
    // Without both columns no uid can be looked up, so the whole chunk counts as skipped and
    // `values` stays untouched.
    if (!at.username || !at.server_id) {
        counts.skipped = chunk.rows;
        return counts;
    }
    for (std::size_t row = 0; row < chunk.rows; ++row) {
        const std::string_view username = chunk.at(row, *at.username);
        const std::string_view server_id = chunk.at(row, *at.server_id);
        // Looked up before anything is appended, so a skipped row leaves no partial values. On an
        // error, the values of earlier rows stay in `values`.
        TRY_ASSIGN(const std::int64_t uid, uid_of(username, server_id));
        // Zero counts as no uid too, not just -1.
        if (uid <= 0) {
            ++counts.skipped;
            continue;
        }
        ++counts.converted;
        // A missing column and an unreadable value both end as 0, never NULL.
        const auto ts = at.ts ? integer_at<std::int64_t>(chunk, row, *at.ts) : std::nullopt;
        values.push_back(SqlParam::Int(ts.value_or(0)));
        values.push_back(SqlParam::Int(uid));
        values.push_back(SqlParam::Text(std::string(server_id)));
        for (const auto& column : at.floats) {
            const auto v = column ? real_at(chunk, row, *column) : std::nullopt;
            // A NULL still takes its place; leaving it out would shift every later value into the
            // wrong column.
            values.push_back(v ? SqlParam::Float(*v) : SqlParam::Nothing());
        }
        for (const auto& column : at.limits) {
            const auto v = column ? integer_at<std::int64_t>(chunk, row, *column) : std::nullopt;
            values.push_back(v ? SqlParam::Int(*v) : SqlParam::Nothing());
        }
    }
    return counts;
}

}  // namespace kelstats::db::migrations::history_gov
