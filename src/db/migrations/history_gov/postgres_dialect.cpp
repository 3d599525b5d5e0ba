// PostgreSQL: typed columns, NULLs last in reading order, a planner that needs statistics and
// closed ranges, and a hash aggregate that groups the pairs faster than they can be sent.
#include <fmt/format.h>

#include "core/text.hpp"
#include "core/try.hpp"
#include "db/engine/run_statement.hpp"
#include "db/migrations/history_gov/dialect.hpp"
#include "db/migrations/history_gov/tables.hpp"

namespace kelstats::db::migrations::history_gov {

namespace {

class PostgresDialect final : public Dialect {
  public:
    std::string same_value(std::string_view a, std::string_view b) const override {
        return fmt::format("{} IS NOT DISTINCT FROM {}", a, b);
    }
    std::string plain(std::string_view prefix) const override {
        return fmt::format(
            "{0}ts IS NOT NULL AND {0}username IS NOT NULL AND {0}server_id IS NOT NULL", prefix);
    }
    std::string ranged(std::string_view prefix) const override {
        return fmt::format("{}ts IS NOT NULL", prefix);
    }
    std::string insert_new_keys(std::string_view table, std::string_view columns,
                                std::string_view select) const override {
        return fmt::format("INSERT INTO {} ({}) {} ON CONFLICT DO NOTHING", table, columns, select);
    }
    NotWhole not_whole() const override { return NotWhole::Outside; }
    bool groups_pairs() const override { return true; }

    tl::expected<TsSpan, Error> prepare_ranges(Engine& engine,
                                               const std::string& old_table) const override {
        // Statistics of the fresh uid table (the old table's were seen to before the pairs), so
        // that a range is read through the time stamp index rather than by scanning the whole
        // table, which a join with a small table otherwise invites.
        TRY(run(engine, fmt::format("ANALYZE {}", kUids)));
        TRY_ASSIGN(
            const std::vector<TextRow> rows,
            engine.fetch_rows(fmt::format("SELECT MIN(ts), MAX(ts) FROM {}", old_table), {}));
        TsSpan span;
        if (rows.size() == 1 && rows.front().size() == 2) {
            span.least = core::parse_integer<std::int64_t>(rows.front()[0].second);
            span.greatest = core::parse_integer<std::int64_t>(rows.front()[1].second);
        }
        return span;
    }

    // A table the server has never analysed (one filled and converted within the hour, say)
    // has no statistics: its planner then sorts the whole table to group the pairs and scans it
    // whole for every range. A table in service has them from autovacuum, and they survive the
    // rename.
    tl::expected<void, Error> analyse_if_never(Engine& engine,
                                               const std::string& table) const override {
        TRY_ASSIGN(
            const std::vector<TextRow> rows,
            engine.fetch_rows(
                fmt::format("SELECT reltuples FROM pg_class WHERE oid = '{}'::regclass", table),
                {}));
        // -1 before the first ANALYZE or VACUUM since PostgreSQL 14, 0 before that.
        const bool never = rows.size() != 1 || rows.front().size() != 1 ||
                           rows.front().front().second.starts_with('-') ||
                           rows.front().front().second == "0";
        return never ? run(engine, fmt::format("ANALYZE {}", table)) : tl::expected<void, Error>{};
    }

    tl::expected<bool, Error> converts_columns(Engine& engine,
                                               const std::string& old_table) const override {
        const ColumnTypeRules rules{
            [](const std::string& type) {
                return type == "smallint" || type == "integer" || type == "bigint";
            },
            [](const std::string& type) { return type == "double precision"; },
            [](const std::string& type) { return type == "character varying" || type == "text"; }};
        return columns_typed(
            engine,
            fmt::format("SELECT column_name, data_type FROM information_schema.columns WHERE "
                        "table_schema = current_schema() AND table_name = '{}'",
                        old_table),
            rules);
    }
    tl::expected<bool, Error> may_hold_null(
        Engine& engine, const std::string& table,
        std::span<const std::string_view> columns) const override {
        return nullable_in_schema(engine, "current_schema()", table, columns);
    }
    // NULL time stamps come last, after every range, and are the tool's; a NULL name has no
    // place in the ranges' order.
    std::string_view out_of_place_rows() const override {
        return "username IS NULL OR server_id IS NULL";
    }
    std::span<const std::string_view> out_of_place_columns() const override { return kNames; }

  protected:
    std::string offset_clause(std::uint64_t offset) const override {
        return fmt::format(" OFFSET {}", offset);
    }

  private:
    static constexpr std::string_view kNames[] = {"username", "server_id"};
};

}  // namespace

const Dialect& postgres_dialect() {
    static const PostgresDialect dialect;
    return dialect;
}

}  // namespace kelstats::db::migrations::history_gov
