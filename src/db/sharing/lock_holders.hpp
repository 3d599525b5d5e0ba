// Who keeps a schema change waiting, told so that an operator can find them: the server's
// sessions with a transaction that has been open for a while and holds the table, with what the
// server shows of each.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/error.hpp"
#include "db/engine/engine.hpp"

namespace kelstats::db {

// What a change waits for: a table's locks, or (PostgreSQL's concurrent index build) also every
// transaction of the database that began before it.
enum class Awaited { TableLocks, TableLocksAndSnapshots };

// One line per session of another client whose transaction has been open for at least
// `open_for` and that holds `table` (a fixed name); with `Awaited::TableLocksAndSnapshots`, also
// those whose snapshot a concurrent index build waits for. A server that keeps its sessions to
// itself (SQLite's file locks, MySQL without metadata lock information) is described as it
// can be. Sessions of other users whose details the server hides appear with what it shows.
[[nodiscard]] tl::expected<std::vector<std::string>, core::Error> lock_holders(
    Engine& engine, std::string_view table, Awaited awaited, std::chrono::seconds open_for);

// The holders as each server tells them, for the back-end objects' lock_holders().
[[nodiscard]] tl::expected<std::vector<std::string>, core::Error> postgres_lock_holders(
    Engine& engine, std::string_view table, Awaited awaited, std::chrono::seconds open_for);
[[nodiscard]] tl::expected<std::vector<std::string>, core::Error> mysql_lock_holders(
    Engine& engine, std::string_view table, std::chrono::seconds open_for);

// The holders as one text for a log record or an error: "a; b", or what was found instead.
std::string describe_lock_holders(Engine& engine, std::string_view table, Awaited awaited,
                                  std::chrono::seconds open_for);

}  // namespace kelstats::db
