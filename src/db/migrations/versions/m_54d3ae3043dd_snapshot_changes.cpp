#include "core/log.hpp"
#include "core/try.hpp"
#include "db/migrations/introspection.hpp"
#include "db/migrations/revisions.hpp"
#include "db/sharing/table_change.hpp"

namespace kelstats::db::migrations::versions::m_54d3ae3043dd_snapshot_changes {

namespace {

// The statements below spell these table names out again, so a change here has to be made there
// too.
constexpr std::string_view kIncident = "kel_stats2_incident";
constexpr std::string_view kSnapshot = "kel_stats2_snapshot";

// Whether the incident table lacks `column`.
[[nodiscard]] tl::expected<bool, Error> missing(Engine& engine, std::string_view column) {
    TRY_ASSIGN(const bool present, column_exists(engine, kIncident, column));
    return !present;
}

// The two columns the incident table lacks, added in one step (one transaction where the back
// end allows it, so that no collector ever meets the table half changed).
[[nodiscard]] tl::expected<void, Error> add_columns(Engine& engine, const UpgradeContext& context) {
    TableChange change(engine, kIncident, context.lock_waits);
    return change.run([&]() -> tl::expected<void, Error> {
        TRY_ASSIGN(const bool no_dump_time, missing(engine, "dump_time"));
        TRY_ASSIGN(const bool no_snapshot_count, missing(engine, "snapshot_count"));
        std::vector<std::string> statements;
        if (no_dump_time) {
            // Incidents recorded under the old shape have no dump time and are discarded.
            statements.emplace_back("DELETE FROM kel_stats2_incident");
            statements.emplace_back("ALTER TABLE kel_stats2_incident ADD COLUMN dump_time INTEGER");
        }
        if (no_snapshot_count) {
            statements.emplace_back(
                "ALTER TABLE kel_stats2_incident ADD COLUMN snapshot_count INTEGER");
        }
        if (statements.empty()) {
            return {};
        }
        // Once more with the table locked: the incidents are deleted only while the table
        // still lacks its dump time.
        return change.execute(statements, [&]() -> tl::expected<void, Error> {
            TRY(expect_column(engine, kIncident, "dump_time", !no_dump_time));
            return expect_column(engine, kIncident, "snapshot_count", !no_snapshot_count);
        });
    });
}

}  // namespace

tl::expected<void, Error> upgrade(Engine& engine, const UpgradeContext& context) {
    TRY_ASSIGN(const bool incident, table_exists(engine, kIncident));
    if (!incident) {
        core::log::info(LOG_TARGET,
                        "incident absent — creating at post-migration shape (ZAVT-4385)",
                        {core::log::display("table", kIncident)});
        TRY(ensure_table(engine, table_def(kIncident)));
    } else {
        TRY(add_columns(engine, context));
    }
    TableChange drop(engine, kSnapshot, context.lock_waits);
    return drop.run([&]() -> tl::expected<void, Error> {
        TRY_ASSIGN(const bool snapshot, table_exists(engine, kSnapshot));
        // Gone meanwhile is as good as dropped.
        return snapshot ? drop.execute(std::string("DROP TABLE IF EXISTS kel_stats2_snapshot"))
                        : tl::expected<void, Error>{};
    });
}

}  // namespace kelstats::db::migrations::versions::m_54d3ae3043dd_snapshot_changes
