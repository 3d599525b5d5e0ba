#include "db/migrations/pending_work.hpp"

#include "core/try.hpp"
#include "db/migrations/catalogue.hpp"
#include "db/migrations/composite_indexes.hpp"
#include "db/migrations/introspection.hpp"
#include "db/migrations/runner.hpp"

namespace kelstats::db::migrations {

namespace {

[[nodiscard]] tl::expected<bool, core::Error> any_missing(Engine& engine, TableRole role) {
    for (const std::string_view table : table_names_with(role)) {
        TRY_ASSIGN(const bool exists, table_exists(engine, table));
        if (!exists) {
            return true;
        }
    }
    return false;
}

[[nodiscard]] tl::expected<bool, core::Error> look(Engine& engine, UpgradeConfig& config,
                                                   bool create_missing, RunRecord* record) {
    // In the order the run would meet them.
    TRY_ASSIGN(const bool existing, any_statistics_table(engine));
    if (!existing) {
        return true;
    }
    TRY(config.get());
    TRY_ASSIGN(const bool bookkeeping, table_exists(engine, "alembic_version"));
    if (!bookkeeping) {
        return true;
    }
    TRY_ASSIGN(const std::optional<std::string> recorded, read_current_revision(engine));
    if (record != nullptr) {
        record->revision_found(recorded);
    }
    if (revision_pending(recorded)) {
        return true;
    }
    auto ensured = any_missing(engine, TableRole::EnsuredByEveryRun);
    if (!ensured || *ensured) {
        return ensured;
    }
    TRY_ASSIGN(const bool indexed, composite_indexes_complete(engine));
    if (!indexed) {
        return true;
    }
    return create_missing ? any_missing(engine, TableRole::CreatedWhenMissing) : false;
}

}  // namespace

tl::expected<bool, core::Error> work_pending(Engine& engine, UpgradeConfig& config,
                                             bool create_missing, RunRecord* record) {
    // One look: every read from the server that takes the writes, made again should a cluster
    // node abort it for a schema change it applies meanwhile (another run's, in total order).
    bool pending = false;
    TRY(engine.look([&]() -> tl::expected<void, core::Error> {
        TRY_ASSIGN(pending, look(engine, config, create_missing, record));
        return {};
    }));
    return pending;
}

}  // namespace kelstats::db::migrations
