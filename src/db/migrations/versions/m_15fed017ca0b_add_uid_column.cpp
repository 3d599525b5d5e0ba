// The governor history used to name accounts by user name; it now names them by uid. The old
// table is moved aside, the new one created, the rows copied with each user name translated,
// and the old table dropped.
//
// The tool's page copy is the reference. Where the old columns' types allow it, the server
// copies each range of time stamps itself, with the uids from a table filled before or from a
// function of the tool's, and the WARNs of users without a uid replayed in the tool's order; a
// range that fails falls back to the tool at its page boundary. A conversion that stopped
// part-way is resumed: the ranges it never reached are inserted, those it did are compared,
// and what only the tool converts is staged and compared. (src/db/migrations/history_gov/)
#include <fmt/format.h>

#include "core/log.hpp"
#include "core/try.hpp"
#include "db/migrations/catalogue.hpp"
#include "db/migrations/history_gov/conversion.hpp"
#include "db/migrations/history_gov/resume.hpp"
#include "db/migrations/history_gov/server_copy.hpp"
#include "db/migrations/history_gov/tables.hpp"
#include "db/migrations/history_gov/tool_copy.hpp"
#include "db/migrations/introspection.hpp"
#include "db/migrations/revisions.hpp"
#include "db/sharing/table_change.hpp"

namespace kelstats::db::migrations::versions::m_15fed017ca0b_add_uid_column {

namespace log = core::log;
using namespace history_gov;

namespace {

// Where the table stands.
enum class State {
    Absent,       // never made: made at its current shape
    Converted,    // names accounts by uid already
    ToConvert,    // names them by user name
    Interrupted,  // a conversion stopped after moving the old table aside
};

// Which copy converts the rows.
enum class CopyPath { Tool, Server };

[[nodiscard]] tl::expected<State, Error> find_state(Engine& engine, const std::string& old_table) {
    TRY_ASSIGN(const bool set_aside, table_exists(engine, old_table));
    if (set_aside) {
        return State::Interrupted;
    }
    TRY_ASSIGN(const bool exists, table_exists(engine, kTable));
    if (!exists) {
        return State::Absent;
    }
    TRY_ASSIGN(const bool has_username, column_exists(engine, kTable, "username"));
    return has_username ? State::ToConvert : State::Converted;
}

[[nodiscard]] tl::expected<UserTable, Error> user_table(Engine& engine) {
    return table_exists(engine, "kel_stats2_user").map([](bool present) {
        return present ? UserTable::Present : UserTable::Absent;
    });
}

// The index of the new table that the runner would otherwise add after the copy, where it is
// made with the table. A Galera cluster builds an index in total order, holding back every
// node's writers until it is done (seconds for millions of rows): there the empty table gets
// it, and the copy's own transactions fill it.
const CompositeIndexDef* built_with_table(const Engine& engine, const Dialect& dialect) {
    if (!dialect.indexes_with_table() && !engine.backend().cluster_node(engine)) {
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
[[nodiscard]] tl::expected<void, Error> swap_tables(Engine& engine, const std::string& old_table,
                                                    const TableLockPatience& lock_waits) {
    TableChange swap(engine, kTable, lock_waits);
    return swap.run([&]() -> tl::expected<void, Error> {
        TRY_ASSIGN(const bool moved, table_exists(engine, old_table));
        if (moved) {
            return ensure_table(engine, table_def(kTable));
        }
        std::vector<std::string> statements =
            create_table_statements(table_def(kTable), engine.kind());
        statements.insert(statements.begin(),
                          fmt::format("ALTER TABLE {} RENAME TO {}", kTable, old_table));
        const Dialect& dialect = engine.backend().conversion_dialect();
        if (const CompositeIndexDef* composite = built_with_table(engine, dialect)) {
            // SQLite's index names are the database's: one the old table has goes with it.
            // MySQL's are the table's, and move aside with it.
            TRY_ASSIGN(const bool clash, (dialect.indexes_with_table()
                                              ? index_exists(engine, kTable, composite->name())
                                              : tl::expected<bool, Error>(false)));
            if (clash) {
                statements.insert(statements.begin() + 1,
                                  fmt::format("DROP INDEX {}", composite->name()));
            }
            statements.push_back(composite_index_sql(*composite));
        }
        // What decided the move, once more with the table locked: still named by user name, and
        // nothing set aside yet. A look that was behind (a converted table, another run's
        // conversion) never moves a table aside.
        return swap.execute(statements, [&]() -> tl::expected<void, Error> {
            TRY(expect_column(engine, kTable, "username", true));
            return expect_table(engine, old_table, false);
        });
    });
}

[[nodiscard]] tl::expected<void, Error> convert(Engine& engine, const UpgradeContext& context,
                                                const std::string& old_table) {
    // Asked before anything moves, so that their failure leaves the database as it was.
    TRY_ASSIGN(const UserTable users, user_table(engine));
    Conversion conversion(engine, context, old_table, users);
    TRY_ASSIGN(const bool by_server,
               (context.copy_on_server ? server_can_copy(conversion, std::string(kTable))
                                       : tl::expected<bool, Error>(false)));
    const CopyPath path = by_server ? CopyPath::Server : CopyPath::Tool;
    // The server's copy counts the rows as it reads their time stamps or users.
    if (path == CopyPath::Tool) {
        TRY(conversion.progress.count_total(engine, std::string(kTable)));
    }
    TRY(swap_tables(engine, old_table, context.lock_waits));
    TRY(path == CopyPath::Server ? copy_on_server(conversion)
                                 : copy_pages(conversion, "", 0, into_new_table(engine)));
    TRY(drop_set_aside(engine, old_table, context.lock_waits));
    if (context.record != nullptr) {
        context.record->rows(conversion.progress.copied(), conversion.progress.skipped());
    }
    log::info(LOG_TARGET, "history_gov migration (15fed017ca0b) complete",
              {log::number("copied", conversion.progress.copied()),
               log::number("skipped", conversion.progress.skipped())});
    return {};
}

[[nodiscard]] tl::expected<void, Error> resume(Engine& engine, const UpgradeContext& context,
                                               const std::string& old_table) {
    // Stopped between moving the old table aside and creating the new one.
    TRY_ASSIGN(const bool exists, table_exists(engine, kTable));
    if (!exists) {
        TRY(ensure_table(engine, table_def(kTable)));
    }
    TRY_ASSIGN(const UserTable users, user_table(engine));
    log::info(LOG_TARGET, "history_gov migration (15fed017ca0b) was interrupted; finishing it",
              {log::display("table", old_table)});
    Conversion conversion(engine, context, old_table, users);
    TRY_ASSIGN(const Resumed resumed, finish_interrupted(conversion));
    // The set-aside table goes only when no row is in conflict.
    if (resumed.conflicting == 0) {
        TRY(drop_set_aside(engine, old_table, context.lock_waits));
    } else {
        log::warn(LOG_TARGET,
                  "history_gov migration (15fed017ca0b): rows whose key the new table already "
                  "holds with other values were not placed; the set-aside table is kept",
                  {log::display("table", old_table), log::number("rows", resumed.conflicting)});
    }
    if (context.record != nullptr) {
        context.record->rows(resumed.added, conversion.progress.skipped());
    }
    log::info(
        LOG_TARGET, "history_gov migration (15fed017ca0b) complete",
        {log::number("copied", resumed.added), log::number("already_converted", resumed.already),
         log::number("skipped", conversion.progress.skipped())});
    return {};
}

}  // namespace

tl::expected<void, Error> upgrade(Engine& engine, const UpgradeContext& context) {
    const std::string old_table = std::string(kTable) + std::string(OLD_TABLE_SUFFIX);
    TRY_ASSIGN(const State state, find_state(engine, old_table));
    switch (state) {
        case State::Absent:
            log::info(LOG_TARGET,
                      "history_gov absent — creating at post-migration shape (ZAVT-4385)",
                      {log::display("table", kTable)});
            return ensure_table(engine, table_def(kTable));
        case State::Converted:
            log::info(
                LOG_TARGET,
                "history_gov already lacks `username` — migration 15fed017ca0b already applied",
                {log::display("table", kTable)});
            return {};
        case State::ToConvert:
            return convert(engine, context, old_table);
        case State::Interrupted:
            return resume(engine, context, old_table);
    }
    return {};
}

}  // namespace kelstats::db::migrations::versions::m_15fed017ca0b_add_uid_column
