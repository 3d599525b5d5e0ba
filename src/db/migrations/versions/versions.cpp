/*
 * Lists the revisions by id, oldest first, each with a lambda of one common signature that passes
 * its upgrade the engine and, for 15fed017ca0b, the server id and page size as well.
 */
#include "db/migrations/versions/versions.hpp"

namespace kelstats::db::migrations::versions {

const std::array<RevisionModule, 3> REVISION_MODULES = {{
    {"48efb1674139",
     [](Engine& engine, const UpgradeContext&) { return m_48efb1674139_init::upgrade(engine); }},
    {"15fed017ca0b",
     [](Engine& engine, const UpgradeContext& context) {
         return m_15fed017ca0b_add_uid_column::upgrade(engine, context.server_id,
                                                       context.page_size);
     }},
    {"54d3ae3043dd",
     [](Engine& engine, const UpgradeContext&) {
         return m_54d3ae3043dd_snapshot_changes::upgrade(engine);
     }},
}};

}  // namespace kelstats::db::migrations::versions
