/*
 * Drops the old governor table through a TableChange, inside whatever the back end's dialect sets
 * up for dropping a large table.
 */
#include "db/migrations/history_gov/conversion.hpp"

#include <fmt/format.h>

#include "core/try.hpp"
#include "db/migrations/introspection.hpp"
#include "db/sharing/table_change.hpp"

namespace kelstats::db::migrations::history_gov {

tl::expected<void, Error> drop_set_aside(Engine& engine, const std::string& old_table,
                                         const TableLockPatience& lock_waits) {
    TableChange change(engine, old_table, lock_waits);
    return engine.backend().conversion_dialect().with_fast_drop(engine, [&]() {
        return change.run([&]() -> tl::expected<void, Error> {
            // Looked up inside the callback, so the answer belongs to the attempt that drops; IF
            // EXISTS still covers a table that vanishes between the two statements.
            TRY_ASSIGN(const bool exists, table_exists(engine, old_table));
            // Gone meanwhile is as good as dropped.
            return exists ? change.execute(fmt::format("DROP TABLE IF EXISTS {}", old_table))
                          : tl::expected<void, Error>{};
        });
    });
}

}  // namespace kelstats::db::migrations::history_gov
