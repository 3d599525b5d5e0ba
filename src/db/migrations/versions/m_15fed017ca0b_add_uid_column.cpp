// The governor history used to name accounts by user name; it now names them by uid. The old
// table is moved aside, the new one created, the rows copied page by page with each user name
// translated, and the old table dropped.
#include <fmt/format.h>

#include "core/log.hpp"
#include "db/migrations/catalogue.hpp"
#include "db/migrations/history_gov/uid_lookup.hpp"
#include "db/migrations/introspection.hpp"
#include "db/migrations/versions/history_gov_first_copy.hpp"
#include "db/migrations/versions/history_gov_resume.hpp"
#include "db/migrations/versions/history_gov_rows.hpp"
#include "db/migrations/versions/versions.hpp"
#include "db/sharing/table_change.hpp"

namespace kelstats::db::migrations::versions::m_15fed017ca0b_add_uid_column {

namespace log = core::log;

namespace {

// The SQLite index of the new table that the runner would otherwise add after the copy, in one
// transaction as long as the whole table's build: made with the table, it grows with the copy.
const CompositeIndexDef* built_with_table(DbKind kind) {
    if (kind != DbKind::Sqlite) {
        return nullptr;
    }
    for (const CompositeIndexDef& index : COMPOSITE_INDEXES) {
        if (index.table == kTable) {
            return &index;
        }
    }
    return nullptr;
}

// Moves the old table aside and creates the new one in its place in one step: in one
// transaction where the back end allows it, so that the collectors never find the table
// missing; on MySQL, whose schema changes commit one by one, right after each other.
tl::expected<void, Error> swap_tables(Engine& engine, const std::string& old_table,
                                      const TableLockPatience& lock_waits) {
    TableChange swap(engine, kTable, lock_waits);
    return swap.run([&]() -> tl::expected<void, Error> {
        auto moved = table_exists(engine, old_table);
        if (!moved) {
            return tl::unexpected(moved.error());
        }
        if (*moved) {
            return ensure_table(engine, table_def(kTable));
        }
        std::vector<std::string> statements =
            create_table_statements(table_def(kTable), engine.kind());
        statements.insert(statements.begin(),
                          fmt::format("ALTER TABLE {} RENAME TO {}", kTable, old_table));
        if (const CompositeIndexDef* composite = built_with_table(engine.kind())) {
            // SQLite's index names are the database's: one the old table has goes with it.
            auto clash = index_exists(engine, kTable, composite->name());
            if (!clash) {
                return tl::unexpected(clash.error());
            }
            if (*clash) {
                statements.insert(statements.begin() + 1,
                                  fmt::format("DROP INDEX {}", composite->name()));
            }
            statements.push_back(composite_index_sql(*composite));
        }
        return swap.execute(statements);
    });
}

}  // namespace

tl::expected<void, Error> upgrade(Engine& engine, const UpgradeContext& context) {
    const std::string_view server_id = context.server_id;
    const std::size_t page_size = context.page_size;
    const std::string old_table = std::string(kTable) + std::string(OLD_TABLE_SUFFIX);

    auto exists = table_exists(engine, kTable);
    if (!exists) {
        return tl::unexpected(exists.error());
    }
    auto set_aside = table_exists(engine, old_table);
    if (!set_aside) {
        return tl::unexpected(set_aside.error());
    }
    if (*set_aside) {
        auto has_users = table_exists(engine, "kel_stats2_user");
        if (!has_users) {
            return tl::unexpected(has_users.error());
        }
        // Stopped between moving the old table aside and creating the new one.
        if (!*exists) {
            if (auto r = ensure_table(engine, table_def(kTable)); !r) {
                return r;
            }
        }
        return finish_interrupted(engine, context, old_table,
                                  *has_users ? UserTable::Present : UserTable::Absent);
    }
    if (!*exists) {
        log::info(LOG_TARGET, "history_gov absent — creating at post-migration shape (ZAVT-4385)",
                  {log::display("table", kTable)});
        return ensure_table(engine, table_def(kTable));
    }
    auto has_username = column_exists(engine, kTable, "username");
    if (!has_username) {
        return tl::unexpected(has_username.error());
    }
    if (!*has_username) {
        log::info(LOG_TARGET,
                  "history_gov already lacks `username` — migration 15fed017ca0b already applied",
                  {log::display("table", kTable)});
        return {};
    }

    // Asked before anything moves, so that their failure leaves the database as it was.
    auto has_users = table_exists(engine, "kel_stats2_user");
    if (!has_users) {
        return tl::unexpected(has_users.error());
    }
    Copier copier(engine, server_id, *has_users ? UserTable::Present : UserTable::Absent);
    auto by_server = context.copy_on_server ? server_can_copy(engine, std::string(kTable))
                                            : tl::expected<bool, Error>(false);
    if (!by_server) {
        return tl::unexpected(by_server.error());
    }
    // The server's copy counts the rows as it resolves their users.
    if (!*by_server) {
        if (auto counted = copier.count_total(std::string(kTable)); !counted) {
            return counted;
        }
    }

    if (auto r = swap_tables(engine, old_table, context.lock_waits); !r) {
        return r;
    }

    // The old table is read once, in order, a page at a time; each page is copied in one
    // transaction, since a commit per row would wait for the disk once per row.
    auto copied = *by_server
                      ? copy_on_server(engine, context, old_table, copier)
                      : copy_pages(engine, old_table, "", 0, page_size, copier, nullptr,
                                   [&](std::span<const SqlParam> values) {
                                       return engine.insert_rows(kTable, kInsertColumns, values);
                                   });
    if (!copied) {
        return copied;
    }

    if (auto r = drop_set_aside(engine, old_table, context.lock_waits); !r) {
        return r;
    }
    log::info(LOG_TARGET, "history_gov migration (15fed017ca0b) complete",
              {log::number("copied", copier.copied), log::number("skipped", copier.skipped)});
    return {};
}

}  // namespace kelstats::db::migrations::versions::m_15fed017ca0b_add_uid_column
