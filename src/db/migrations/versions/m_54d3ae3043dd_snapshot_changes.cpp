#include "core/log.hpp"
#include "db/migrations/introspection.hpp"
#include "db/migrations/versions/versions.hpp"

namespace kelstats::db::migrations::versions::m_54d3ae3043dd_snapshot_changes {

namespace {

constexpr std::string_view kIncident = "kel_stats2_incident";
constexpr std::string_view kSnapshot = "kel_stats2_snapshot";

// Whether the incident table lacks `column`.
tl::expected<bool, Error> missing(Engine& engine, std::string_view column) {
    auto present = column_exists(engine, kIncident, column);
    if (!present) {
        return tl::unexpected(present.error());
    }
    return !*present;
}

}  // namespace

tl::expected<void, Error> upgrade(Engine& engine, const UpgradeContext&) {
    auto incident = table_exists(engine, kIncident);
    if (!incident) {
        return tl::unexpected(incident.error());
    }
    if (!*incident) {
        core::log::info(LOG_TARGET,
                        "incident absent — creating at post-migration shape (ZAVT-4385)",
                        {core::log::display("table", kIncident)});
        if (auto created = ensure_table(engine, table_def(kIncident)); !created) {
            return created;
        }
    } else {
        auto no_dump_time = missing(engine, "dump_time");
        if (!no_dump_time) {
            return tl::unexpected(no_dump_time.error());
        }
        if (*no_dump_time) {
            // Incidents recorded under the old shape have no dump time and are discarded.
            if (auto r = engine.execute("DELETE FROM kel_stats2_incident"); !r) {
                return tl::unexpected(r.error());
            }
            if (auto r =
                    engine.execute("ALTER TABLE kel_stats2_incident ADD COLUMN dump_time INTEGER");
                !r) {
                return tl::unexpected(r.error());
            }
        }
        auto no_snapshot_count = missing(engine, "snapshot_count");
        if (!no_snapshot_count) {
            return tl::unexpected(no_snapshot_count.error());
        }
        if (*no_snapshot_count) {
            if (auto r = engine.execute(
                    "ALTER TABLE kel_stats2_incident ADD COLUMN snapshot_count INTEGER");
                !r) {
                return tl::unexpected(r.error());
            }
        }
    }
    auto snapshot = table_exists(engine, kSnapshot);
    if (!snapshot) {
        return tl::unexpected(snapshot.error());
    }
    if (*snapshot) {
        if (auto r = engine.execute("DROP TABLE kel_stats2_snapshot"); !r) {
            return tl::unexpected(r.error());
        }
    }
    return {};
}

}  // namespace kelstats::db::migrations::versions::m_54d3ae3043dd_snapshot_changes
