#include "db/migrations/pending_work.hpp"

#include "db/migrations/catalogue.hpp"
#include "db/migrations/composite_indexes.hpp"
#include "db/migrations/introspection.hpp"
#include "db/migrations/runner.hpp"

namespace kelstats::db::migrations {

namespace {

tl::expected<bool, core::Error> any_missing(Engine& engine, TableRole role) {
    for (const std::string_view table : table_names_with(role)) {
        auto exists = table_exists(engine, table);
        if (!exists) {
            return tl::unexpected(std::move(exists.error()));
        }
        if (!*exists) {
            return true;
        }
    }
    return false;
}

tl::expected<bool, core::Error> look(Engine& engine, UpgradeConfig& config, bool create_missing) {
    // In the order the run would meet them.
    auto existing = any_statistics_table(engine);
    if (!existing) {
        return tl::unexpected(std::move(existing.error()));
    }
    if (!*existing) {
        return true;
    }
    if (auto read = config.get(); !read) {
        return tl::unexpected(std::move(read.error()));
    }
    auto bookkeeping = table_exists(engine, "alembic_version");
    if (!bookkeeping) {
        return tl::unexpected(std::move(bookkeeping.error()));
    }
    if (!*bookkeeping) {
        return true;
    }
    auto recorded = read_current_revision(engine);
    if (!recorded) {
        return tl::unexpected(std::move(recorded.error()));
    }
    if (revision_pending(*recorded)) {
        return true;
    }
    auto ensured = any_missing(engine, TableRole::EnsuredByEveryRun);
    if (!ensured || *ensured) {
        return ensured;
    }
    auto indexed = composite_indexes_complete(engine);
    if (!indexed) {
        return tl::unexpected(std::move(indexed.error()));
    }
    if (!*indexed) {
        return true;
    }
    return create_missing ? any_missing(engine, TableRole::CreatedWhenMissing) : false;
}

}  // namespace

tl::expected<bool, core::Error> work_pending(Engine& engine, UpgradeConfig& config,
                                             bool create_missing) {
    // One look: every read from the server that takes the writes, made again should a cluster
    // node abort it for a schema change it applies meanwhile (another run's, in total order).
    bool pending = false;
    auto looked = engine.look([&]() -> tl::expected<void, core::Error> {
        auto found = look(engine, config, create_missing);
        if (!found) {
            return tl::unexpected(std::move(found.error()));
        }
        pending = *found;
        return {};
    });
    if (!looked) {
        return tl::unexpected(std::move(looked.error()));
    }
    return pending;
}

}  // namespace kelstats::db::migrations
