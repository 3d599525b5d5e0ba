/*
 * Brings a database to the current schema and records how far it got. `run_migrations` splits on
 * whether a probed table exists: an existing database walks the revisions, a new one is created
 * whole and stamped at the head, and both then get the tables and composite indexes that every run
 * ensures. The row in alembic_version links the steps: it is read once before the walk and
 * replaced after each upgrade, so a run that stops midway resumes after the last recorded
 * revision. The first error ends the run.
 */
#include "db/migrations/runner.hpp"

#include <fmt/format.h>

#include "core/config_load.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "db/migrations/catalogue.hpp"
#include "db/migrations/introspection.hpp"
#include "db/migrations/versions/versions.hpp"

namespace kelstats::db::migrations {

namespace log = core::log;

namespace {

// Whether `revision` is the one that upgrades from the recorded one: none follows none, a text
// only the same text byte for byte.
bool follows(const versions::Revision& revision, const std::optional<std::string>& recorded) {
    // When both are empty the second test is met without a dereference; `down_revision` is read
    // only once both are known to hold a value.
    return revision.down_revision.has_value() == recorded.has_value() &&
           (!recorded || *revision.down_revision == *recorded);
}

tl::expected<void, Error> upgrade_existing(Engine& engine, UpgradeConfig& upgrade_config,
                                           std::size_t page_size,
                                           const TableLockPatience& lock_waits) {
    auto loaded = upgrade_config.get();
    if (!loaded) {
        return tl::unexpected(loaded.error());
    }
    // Refers to the configuration kept inside `upgrade_config`, which must therefore outlive this
    // use.
    const core::Config& config = *loaded;
    // Made even when no revision follows, because `work_pending` counts a lacking table as work
    // and would otherwise report some on each look.
    if (auto r = ensure_alembic_version_table(engine); !r) {
        return r;
    }
    auto current = read_current_revision(engine);
    if (!current) {
        return tl::unexpected(current.error());
    }
    std::optional<std::string> recorded = std::move(*current);
    // One pass is enough only while each revision stands after its predecessor in the list. With a
    // chain A, B, C and A recorded, A is passed over, B follows A, and C follows B once `recorded`
    // has moved on. When nothing follows the recorded id, no upgrade runs and the walk succeeds.
    for (const versions::Revision& revision : versions::REVISIONS) {
        if (!follows(revision, recorded)) {
            continue;
        }
        log::info(MIGRATIONS_LOG_TARGET, "applying alembic migration",
                  {log::value("revision", revision.id)});
        versions::UpgradeContext context{config.server_id, page_size};
        context.lock_waits = lock_waits;
        if (auto r = revision.upgrade(engine, context); !r) {
            return r;
        }
        // Recorded only after the upgrade succeeded. A run that ends between the two steps meets
        // the same revision again next time, so an upgrade has to cope with its own finished
        // changes.
        if (auto r = stamp_revision(engine, revision.id); !r) {
            return r;
        }
        recorded = std::string(revision.id);
    }
    return {};
}

// A new database is built from the catalogue, not by replaying the revisions, and recorded
// at the head revision.
tl::expected<void, Error> build_new(Engine& engine) {
    if (auto r = create_missing_tables(engine); !r) {
        return r;
    }
    // Stamped last, so the head revision is not recorded for a build that failed partway.
    return stamp_revision(engine, HEAD_REVISION);
}

}  // namespace

tl::expected<bool, Error> any_statistics_table(Engine& engine) {
    for (const std::string_view table : table_names_with(TableRole::Probed)) {
        auto exists = table_exists(engine, table);
        if (!exists) {
            return tl::unexpected(exists.error());
        }
        if (*exists) {
            return true;
        }
    }
    return false;
}

// Uses the same test as the upgrade's walk, so that the look before the run and the run itself
// agree on what is pending.
bool revision_pending(const std::optional<std::string>& recorded) {
    for (const versions::Revision& revision : versions::REVISIONS) {
        if (follows(revision, recorded)) {
            return true;
        }
    }
    return false;
}

tl::expected<void, Error> run_migrations(Engine& engine, const std::filesystem::path& config_path,
                                         std::size_t page_size,
                                         const TableLockPatience& lock_waits) {
    // Nothing is read yet: the file is loaded only if the existing-database path asks for it, so a
    // new database can be built without one.
    UpgradeConfig config(config_path);
    return run_migrations(engine, config, page_size, lock_waits);
}

tl::expected<void, Error> run_migrations(Engine& engine, UpgradeConfig& config,
                                         std::size_t page_size,
                                         const TableLockPatience& lock_waits) {
    auto existing = any_statistics_table(engine);
    if (!existing) {
        return tl::unexpected(existing.error());
    }
    if (*existing) {
        if (auto r = upgrade_existing(engine, config, page_size, lock_waits); !r) {
            return r;
        }
    } else if (auto r = build_new(engine); !r) {
        return r;
    }
    for (const TableDef* table : tables_with(TableRole::EnsuredByEveryRun)) {
        if (auto r = ensure_table(engine, *table); !r) {
            return r;
        }
    }
    return ensure_composite_indexes(engine, lock_waits);
}

tl::expected<std::optional<std::string>, Error> read_current_revision(Engine& engine) {
    // Asked first because selecting from an absent table would be an error, while here it means
    // that nothing is recorded.
    auto exists = table_exists(engine, "alembic_version");
    if (!exists) {
        return tl::unexpected(exists.error());
    }
    if (!*exists) {
        return std::nullopt;
    }
    return engine.fetch_optional_text("SELECT version_num FROM alembic_version LIMIT 1");
}

// An upgrade runs this once before the walk and again with each stamp, so the statement must
// succeed on a table that is already there.
tl::expected<void, Error> ensure_alembic_version_table(Engine& engine) {
    if (auto r = engine.execute(alembic_version_sql(engine.kind())); !r) {
        return tl::unexpected(r.error());
    }
    return {};
}

tl::expected<void, Error> stamp_revision(Engine& engine, std::string_view revision) {
    if (auto r = ensure_alembic_version_table(engine); !r) {
        return r;
    }
    // One transaction, so that no run ever sees the table empty or holding two revisions.
    // Only the chain's own ids are ever recorded, so the id may stand in the text.
    const std::string insert =
        fmt::format("INSERT INTO alembic_version (version_num) VALUES ('{}')", revision);
    const ParamStatement statements[] = {{"DELETE FROM alembic_version", {}}, {insert, {}}};
    if (auto r = engine.execute_in_transaction(statements); !r) {
        return tl::unexpected(r.error());
    }
    return {};
}

// Runs a single revision by its id, whatever the database records, and does not stamp it; a caller
// that wants it recorded must call `stamp_revision` itself.
tl::expected<void, Error> apply_revision(Engine& engine, std::string_view revision,
                                         std::string_view server_id, std::size_t page_size) {
    for (const versions::Revision& known : versions::REVISIONS) {
        if (known.id == revision) {
            return known.upgrade(engine, {server_id, page_size});
        }
    }
    return tl::unexpected(
        Error::database(fmt::format("unknown alembic revision: {}", core::quoted(revision))));
}

}  // namespace kelstats::db::migrations
