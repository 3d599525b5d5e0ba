// One conversion of the governor history: what every path of it shares.
#pragma once

#include <string>

#include <tl/expected.hpp>

#include "core/error.hpp"
#include "db/engine/engine.hpp"
#include "db/migrations/history_gov/dialect.hpp"
#include "db/migrations/history_gov/progress.hpp"
#include "db/migrations/history_gov/users.hpp"
#include "db/migrations/revisions.hpp"
#include "db/sharing/replica_pace.hpp"
#include "db/sharing/writer_turns.hpp"

namespace kelstats::db::migrations::history_gov {

using core::Error;

struct Conversion {
    Conversion(Engine& engine, const versions::UpgradeContext& context, std::string old_table,
               UserTable user_table)
        : engine(engine),
          dialect(engine.backend().conversion_dialect()),
          context(context),
          old_table(std::move(old_table)),
          users(engine, context.server_id, user_table),
          turns(engine),
          pace(engine) {}

    Engine& engine;
    const Dialect& dialect;
    const versions::UpgradeContext& context;
    const std::string old_table;  // set aside, read from
    Users users;
    Progress progress;
    // Every path lets the service's writers in between its transactions.
    WriterTurns turns;
    // And lets the replicas keep up with it.
    ReplicaPace pace;

    // A transaction of the copy has ended.
    void transaction_ended() {
        turns.transaction_ended();
        pace.transaction_ended();
        progress.set_replica_wait(pace.waited());
    }
};

// Drops the set-aside old table once all its rows are accounted for, waiting for its locks as
// the context says (a dump may hold it).
[[nodiscard]] tl::expected<void, Error> drop_set_aside(Engine& engine, const std::string& old_table,
                                                       const TableLockPatience& lock_waits);

}  // namespace kelstats::db::migrations::history_gov
