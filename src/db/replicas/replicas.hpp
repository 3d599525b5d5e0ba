// The servers that apply what the primary writes, as far as the primary's connection can see
// and reach them: PostgreSQL's streaming standbys, MariaDB's replicas, the other nodes of a
// Galera cluster. A long copy reads them between its transactions to let them keep up.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "core/error.hpp"
#include "db/replicas/log_position.hpp"

namespace kelstats::db {
class Engine;
}

namespace kelstats::db::replicas {

using core::Error;

inline constexpr std::string_view LOG_TARGET = "kelstats_db::replicas";

// One replica as last read: its name for the records, and how far it has come.
struct Reading {
    std::string name;
    LogPosition applied;
};

// One kind of replica of one primary.
class Replicas {
  public:
    virtual ~Replicas() = default;

    // Where the primary's log ends with the transaction that `primary` committed last.
    [[nodiscard]] virtual tl::expected<LogPosition, Error> written(Engine& primary) = 0;
    // How far each replica that can be read has come. One that cannot be read any more is
    // left out from then on, which is said at debug level.
    virtual std::vector<Reading> read(Engine& primary) = 0;
    // How long the replicas have held the primary's writers back since the last time asked
    // (a Galera cluster's flow control); none where they never do.
    virtual std::chrono::milliseconds held_back(Engine& /*primary*/) {
        return std::chrono::milliseconds(0);
    }
};

// Every kind of replica that the server `primary` is connected to may have and this
// connection can see, each found once now; what cannot be seen or reached is said once at
// debug level. None on SQLite.

std::unique_ptr<Replicas> postgres_standbys(Engine& primary);
std::unique_ptr<Replicas> mysql_replicas(Engine& primary);
std::unique_ptr<Replicas> galera_nodes(Engine& primary);

}  // namespace kelstats::db::replicas
