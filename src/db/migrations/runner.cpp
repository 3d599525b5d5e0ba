#include "db/migrations/runner.hpp"

#include <fmt/format.h>

#include "core/config_load.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/try.hpp"
#include "db/migrations/catalogue.hpp"
#include "db/migrations/introspection.hpp"
#include "db/migrations/revisions.hpp"
#include "db/sharing/table_change.hpp"

namespace kelstats::db::migrations {

namespace log = core::log;

namespace {

// Replaces the recorded revision, in the caller's transaction, so that no run ever sees the
// table empty or holding two revisions. Only the chain's own ids are ever recorded, so the id
// may stand in the text.
[[nodiscard]] tl::expected<void, Error> record(Engine& engine, std::string_view revision) {
    const std::string insert =
        fmt::format("INSERT INTO alembic_version (version_num) VALUES ('{}')", revision);
    for (const std::string_view sql :
         {std::string_view("DELETE FROM alembic_version"), std::string_view(insert)}) {
        TRY(engine.execute(sql));
    }
    return {};
}

// Whether `revision` is the one that upgrades from the recorded one: none follows none, a text
// only the same text byte for byte.
bool follows(const versions::Revision& revision, const std::optional<std::string>& recorded) {
    // When both are empty the second test is met without a dereference; `down_revision` is read
    // only once both are known to hold a value.
    return revision.down_revision.has_value() == recorded.has_value() &&
           (!recorded || *revision.down_revision == *recorded);
}

// Records `revision` in place of `recorded`, after checking in the same transaction that
// `recorded` is what alembic_version still holds: a look that was behind never moves the
// recorded revision back, nor over a revision another client recorded meanwhile.
[[nodiscard]] tl::expected<void, Error> advance_revision(Engine& engine,
                                                         const std::optional<std::string>& recorded,
                                                         std::string_view revision) {
    TRY(ensure_alembic_version_table(engine));
    return engine.transaction(TransactionKind::Checked, [&]() -> tl::expected<void, Error> {
        TRY_ASSIGN(const std::optional<std::string> now,
                   engine.fetch_optional_text("SELECT version_num FROM alembic_version LIMIT 1"));
        if (now != recorded) {
            return tl::unexpected(stale("the recorded revision"));
        }
        return record(engine, revision);
    });
}

[[nodiscard]] tl::expected<void, Error> upgrade_existing(Engine& engine,
                                                         UpgradeConfig& upgrade_config,
                                                         std::size_t page_size,
                                                         const TableLockPatience& lock_waits) {
    TRY_ASSIGN(const core::Config& config, upgrade_config.get());
    TRY(ensure_alembic_version_table(engine));
    TRY_ASSIGN(std::optional<std::string> recorded, read_current_revision(engine));
    RunRecord* account = lock_waits.record;
    if (account != nullptr) {
        account->revision_found(recorded);
    }
    if (recorded && !revision_known(*recorded)) {
        warn_unknown_revision(*recorded);
    }
    for (const versions::Revision& revision : versions::REVISIONS) {
        if (!follows(revision, recorded)) {
            continue;
        }
        log::info(MIGRATIONS_LOG_TARGET, "applying alembic migration",
                  {log::value("revision", revision.id)});
        versions::UpgradeContext context{config.server_id, page_size};
        context.lock_waits = lock_waits;
        context.record = account;
        TRY(revision.upgrade(engine, context));
        TRY(advance_revision(engine, recorded, revision.id));
        note_step(account, "apply_revision", revision.id);
        recorded = std::string(revision.id);
    }
    return {};
}

// A new database is built from the catalogue, not by replaying the revisions, and recorded at
// the head revision: where schema changes can be one transaction, all of it in one, after
// checking again that no statistics table is there, so that it appears whole or not at all and
// a look that was behind never builds over an existing database.
[[nodiscard]] tl::expected<void, Error> build_new(Engine& engine, RunRecord* account) {
    TRY(engine.transaction(TransactionKind::Checked, [&]() -> tl::expected<void, Error> {
        TRY_ASSIGN(const bool existing, any_statistics_table(engine));
        if (existing) {
            return tl::unexpected(stale("the statistics tables"));
        }
        TRY(create_missing_tables(engine));
        // The tables are empty: their composite indexes are made at once, before the head that
        // describes them is recorded.
        for (const CompositeIndexDef& index : COMPOSITE_INDEXES) {
            TRY_ASSIGN(const bool exists, index_exists(engine, index.table, index.name()));
            if (!exists) {
                TRY(engine.execute(composite_index_sql(index)));
            }
        }
        TRY(ensure_alembic_version_table(engine));
        return record(engine, HEAD_REVISION);
    }));
    note_step(account, "build_database", HEAD_REVISION);
    return {};
}

// One pass: a look at what the database holds, then the path it calls for.
[[nodiscard]] tl::expected<void, Error> migrate_once(Engine& engine, UpgradeConfig& config,
                                                     std::size_t page_size,
                                                     const TableLockPatience& lock_waits) {
    TRY_ASSIGN(const bool existing, any_statistics_table(engine));
    if (existing) {
        TRY(upgrade_existing(engine, config, page_size, lock_waits));
    } else {
        TRY(build_new(engine, lock_waits.record));
    }
    for (const TableDef* table : tables_with(TableRole::EnsuredByEveryRun)) {
        TRY(ensure_table(engine, *table, lock_waits.record));
    }
    return ensure_composite_indexes(engine, lock_waits);
}

}  // namespace

tl::expected<bool, Error> any_statistics_table(Engine& engine) {
    for (const std::string_view table : table_names_with(TableRole::Probed)) {
        TRY_ASSIGN(const bool exists, table_exists(engine, table));
        if (exists) {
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
                                         std::size_t page_size, const TableLockPatience& patience,
                                         RunRecord* record) {
    TableLockPatience lock_waits = patience;
    if (record != nullptr) {
        lock_waits.record = record;
    }
    // Every step looks before it acts, so a pass that found the database otherwise than it had
    // looked is made again from a fresh look.
    constexpr int kPasses = 3;
    for (int pass = 1;; ++pass) {
        auto done = migrate_once(engine, config, page_size, lock_waits);
        if (done || pass == kPasses || done.error().failure() != core::DbFailure::Stale) {
            return done;
        }
        log::debug(MIGRATIONS_LOG_TARGET, "Looking at the database again",
                   {log::display("reason", done.error().display())});
    }
}

bool revision_known(std::string_view revision) {
    for (const versions::Revision& known : versions::REVISIONS) {
        if (known.id == revision) {
            return true;
        }
    }
    return false;
}

void warn_unknown_revision(std::string_view revision) {
    log::warn(MIGRATIONS_LOG_TARGET,
              fmt::format("The database is at revision {}, which this version of kel-create-db "
                          "does not know: a newer version of kel-create-db may have upgraded "
                          "the database. Nothing is changed: no revision is applied and the "
                          "recorded one is left as it is",
                          revision),
              {log::value("revision", revision), log::value("head", HEAD_REVISION)});
}

tl::expected<std::optional<std::string>, Error> read_current_revision(Engine& engine) {
    TRY_ASSIGN(const bool exists, table_exists(engine, "alembic_version"));
    if (!exists) {
        return std::nullopt;
    }
    return engine.fetch_optional_text("SELECT version_num FROM alembic_version LIMIT 1");
}

tl::expected<void, Error> ensure_alembic_version_table(Engine& engine) {
    TRY(engine.execute(alembic_version_sql(engine.kind())));
    return {};
}

tl::expected<void, Error> stamp_revision(Engine& engine, std::string_view revision) {
    TRY(ensure_alembic_version_table(engine));
    return engine.transaction(TransactionKind::Plain, [&] { return record(engine, revision); });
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
