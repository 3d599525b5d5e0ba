#include "db/migrations/composite_indexes.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "core/try.hpp"
#include "db/migrations/catalogue.hpp"
#include "db/migrations/introspection.hpp"
#include "db/sharing/lock_holders.hpp"

namespace kelstats::db::migrations {

namespace {

namespace log = core::log;

[[nodiscard]] tl::expected<IndexState, Error> index_state(Engine& engine,
                                                          const CompositeIndexDef& index) {
    const std::string name = index.name();
    if (!engine.backend().builds_indexes_concurrently()) {
        return index_exists(engine, index.table, name).map([](bool exists) {
            return exists ? IndexState::Valid : IndexState::Absent;
        });
    }
    // pg_indexes also lists an index whose concurrent build was interrupted: the server keeps
    // it, invalid, and never uses it.
    auto state = engine.fetch_i64(fmt::format(
        "SELECT COALESCE((SELECT CASE WHEN x.indisvalid AND x.indisready THEN 1 ELSE 2 END FROM "
        "pg_index x JOIN pg_class i ON i.oid = x.indexrelid JOIN pg_class t ON t.oid = "
        "x.indrelid JOIN pg_namespace n ON n.oid = i.relnamespace WHERE i.relname = '{}' AND "
        "t.relname = '{}' AND n.nspname = current_schema()), 0)::int8",
        name, index.table));
    return state.map([](std::int64_t s) {
        return s == 1 ? IndexState::Valid : s == 2 ? IndexState::Invalid : IndexState::Absent;
    });
}

[[nodiscard]] tl::expected<bool, Error> is_empty(Engine& engine, std::string_view table) {
    return engine.fetch_i64(fmt::format("SELECT COUNT(*) FROM (SELECT 1 FROM {} LIMIT 1) t", table))
        .map([](std::int64_t rows) { return rows == 0; });
}

// PostgreSQL's concurrent build, which waits for every transaction holding the table or a
// snapshot older than its own, but keeps no writer waiting. It cannot be told to wait only so
// long (that would take a session setting, which a pooler may hand to another client), so it
// starts only once nobody it would wait for long is about.
[[nodiscard]] tl::expected<void, Error> build_concurrently(Engine& engine, TableChange& change,
                                                           const CompositeIndexDef& index,
                                                           IndexState state) {
    TRY_ASSIGN(const std::vector<std::string> holders,
               lock_holders(engine, index.table, Awaited::TableLocksAndSnapshots,
                            std::chrono::seconds(1)));
    if (!holders.empty()) {
        return tl::unexpected(change.held());
    }
    const std::string name = index.name();
    if (state == IndexState::Invalid) {
        TRY(engine.execute(fmt::format("DROP INDEX CONCURRENTLY IF EXISTS {}", name)));
    }
    // A concurrent build cannot be in a transaction that checks first; one that finds the index
    // made meanwhile leaves it as it is.
    return engine
        .execute(fmt::format("CREATE INDEX CONCURRENTLY IF NOT EXISTS {} ON {} ({})", name,
                             index.table, index.columns))
        .map([](std::uint64_t) {});
}

}  // namespace

tl::expected<void, Error> ensure_composite_indexes(Engine& engine,
                                                   const TableLockPatience& patience) {
    const bool postgres = engine.backend().builds_indexes_concurrently();
    for (const CompositeIndexDef& index : COMPOSITE_INDEXES) {
        // A failure to look is the run's; a failure to build is only warned about.
        std::optional<Error> look_failed;
        bool built = false;
        TableChange change(engine, index.table, patience);
        auto made = change.run(
            [&]() -> tl::expected<void, Error> {
                built = false;
                auto state = index_state(engine, index);
                if (!state) {
                    look_failed = std::move(state.error());
                    return {};
                }
                if (*state == IndexState::Valid) {
                    return {};
                }
                built = true;
                // An empty table is indexed at once, within a short lock. A table that cannot
                // be read (a missing one) is left to the build, whose failure is warned about.
                if (!postgres || is_empty(engine, index.table).value_or(false)) {
                    std::vector<std::string> statements;
                    if (*state == IndexState::Invalid) {
                        statements.push_back(fmt::format("DROP INDEX {}", index.name()));
                    }
                    statements.push_back(composite_index_sql(index));
                    // Once more with the table locked: still as the look found it.
                    const IndexState found = *state;
                    return change.execute(statements, [&]() -> tl::expected<void, Error> {
                        TRY_ASSIGN(const IndexState now, index_state(engine, index));
                        if (now != found) {
                            return tl::unexpected(stale(fmt::format("index {}", index.name())));
                        }
                        return {};
                    });
                }
                return build_concurrently(engine, change, index, *state);
            },
            postgres ? Awaited::TableLocksAndSnapshots : Awaited::TableLocks);
        if (look_failed) {
            return tl::unexpected(std::move(*look_failed));
        }
        if (!made) {
            log::warn(MIGRATIONS_LOG_TARGET, fmt::format("Failed to create index {}: {}",
                                                         index.name(), made.error().display()));
        } else if (built) {
            note_step(patience.record, "create_index", index.name());
        }
    }
    log::debug(MIGRATIONS_LOG_TARGET, "Composite indexes ensured");
    return {};
}

tl::expected<IndexState, Error> composite_index_state(Engine& engine,
                                                      const CompositeIndexDef& index) {
    return index_state(engine, index);
}

tl::expected<bool, Error> composite_indexes_complete(Engine& engine) {
    for (const CompositeIndexDef& index : COMPOSITE_INDEXES) {
        TRY_ASSIGN(const IndexState state, index_state(engine, index));
        if (state != IndexState::Valid) {
            return false;
        }
    }
    return true;
}

}  // namespace kelstats::db::migrations
