// How the live tables differ from the catalogue: what no default run repairs, since every step
// looks only for the change it makes. A table that a planned step creates or reshapes is left
// to that step.
#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "core/try.hpp"
#include "db/migrations/catalogue.hpp"
#include "db/migrations/introspection.hpp"
#include "db/migrations/plan/plan.hpp"

namespace kelstats::db::migrations {

namespace {

// A step on the table that carries no revision does not count, so such a table is still compared.
// With no steps at all the answer is false.
bool reshaped_by_a_step(std::string_view table, const std::vector<PlanStep>& steps) {
    return std::any_of(steps.begin(), steps.end(), [&](const PlanStep& step) {
        return step.table == table && !step.revision.empty();
    });
}

// Matches columns by name and strikes each match off `live`, so what remains is unknown to the
// catalogue. With `a` and `b` in the catalogue and `b` and `c` in the database, `a` is reported
// missing and `c` as not in the catalogue.
tl::expected<void, core::Error> table_drift(Engine& engine, const TableDef& table,
                                            std::vector<SchemaDrift>& drift) {
    const std::string name(table.name);
    TRY_ASSIGN(const std::vector<TextRow> rows,
               engine.fetch_rows(
                   fmt::format(fmt::runtime(engine.backend().column_types_query()), table.name)));
    std::map<std::string, std::string> live;
    for (const TextRow& row : rows) {
        if (row.size() >= 2) {
            live.emplace(row[0].second, row[1].second);
        }
    }
    for (const ColumnDef& column : table.columns) {
        const auto found = live.find(std::string(column.name));
        const std::string_view wanted = column_type_sql(column.type, engine.kind());
        if (found == live.end()) {
            // The types are compared as text, so the back end's query has to spell a type exactly
            // as `column_type_sql` does; a mere difference in case would be reported.
            drift.push_back({name, fmt::format("column {} is missing", column.name)});
        } else if (found->second != wanted) {
            drift.push_back(
                {name, fmt::format("column {} is {}, not {}", column.name, found->second, wanted)});
        }
        // Struck off even when its type differs, or the column would be reported a second time
        // below. This must follow the messages above, which still read `found->second`.
        if (found != live.end()) {
            live.erase(found);
        }
    }
    for (const auto& [column, type] : live) {
        drift.push_back(
            {name, fmt::format("column {} ({}) is not in the catalogue", column, type)});
    }
    // Indexes are looked up by name alone: one with other columns passes, and an extra index is
    // not reported.
    for (const IndexDef& index : table.indexes) {
        TRY_ASSIGN(const bool exists, index_exists(engine, table.name, table.index_name(index)));
        if (!exists) {
            drift.push_back({name, fmt::format("index {} is missing", table.index_name(index))});
        }
    }
    return {};
}

}  // namespace

// A catalogue table that does not exist yields no entry here. A failed query gives up the whole
// result, including the differences gathered so far.
tl::expected<std::vector<SchemaDrift>, core::Error> find_drift(Engine& engine,
                                                               const std::vector<PlanStep>& steps) {
    std::vector<SchemaDrift> drift;
    for (const TableDef& table : TABLE_CATALOGUE) {
        TRY_ASSIGN(const bool exists, table_exists(engine, table.name));
        if (exists && !reshaped_by_a_step(table.name, steps)) {
            TRY(table_drift(engine, table, drift));
        }
    }
    return drift;
}

}  // namespace kelstats::db::migrations
