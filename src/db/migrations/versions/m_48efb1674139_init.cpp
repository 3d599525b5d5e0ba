#include "core/try.hpp"
#include "db/migrations/introspection.hpp"
#include "db/migrations/revisions.hpp"

namespace kelstats::db::migrations::versions::m_48efb1674139_init {

tl::expected<void, Error> upgrade(Engine& engine, const UpgradeContext&) {
    constexpr std::string_view kTable = "kel_stats2_history_x60";
    TRY_ASSIGN(const bool exists, table_exists(engine, kTable));
    if (exists) {
        return {};
    }
    return ensure_table(engine, table_def(kTable));
}

}  // namespace kelstats::db::migrations::versions::m_48efb1674139_init
