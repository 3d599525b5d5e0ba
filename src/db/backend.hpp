// What a back end is: one object per DbKind, chosen by `backend_for`, its one switch over the
// kind. Everything that differs between SQLite, MySQL and PostgreSQL above the drivers is asked
// of it: the SQL texts that differ, the catalogue's queries, how a connection is opened and
// waited for, how one run at a time is kept, how a table change keeps its waits short and who
// holds a table, whether the tool takes turns with other writers, which replicas it keeps up
// with, and the governor history conversion's dialect. Callers ask the object; they do not
// branch on the kind.
//
// The interface sits low, so that every layer of db/ may ask it; its objects live above all of
// them (db/backends/), as they build what each layer needs. The types they build are declared
// here only by name.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/config.hpp"
#include "core/error.hpp"

namespace kelstats::db {

class Engine;
enum class Awaited;

namespace lock {
class LockMechanism;
struct LeaseTiming;
}  // namespace lock
namespace replicas {
class Replicas;
}  // namespace replicas
namespace migrations::history_gov {
class Dialect;
}  // namespace migrations::history_gov

// The catalogue's counting queries on one back end; the names go between the quotes.
struct CountingQueries {
    std::string_view table;
    std::string_view column;
    std::string_view index;
};

// How the configuration's connect string becomes a server's address: the URL scheme, the port
// when none is given, and whether "localhost" is the loopback address over TCP; and every
// scheme an address of the back end's may begin with, which password masking looks for.
struct UrlShape {
    std::string_view scheme;
    std::string_view default_port;
    // The MySQL client takes "localhost" for its local socket; the address means TCP.
    bool localhost_is_loopback = false;
    std::span<const std::string_view> schemes;
};

// What a step of an upgrade does to a table, for telling the operator which lock it needs.
enum class TableWork { Create, ChangeDefinition, DeleteRows, CopyRows, BuildIndex, Drop };

// The rows of a table: counted, or taken from the server's statistics where counting would
// take long.
struct RowCount {
    std::int64_t rows = 0;
    bool estimated = false;
};

// What the plan knows of the governor history conversion's speed on a back end. The
// conversion's time follows the server's speed at reading the old table, which a short timed
// read of its first rows in the conversion's reading order measures on the machine at hand;
// the benchmarks give how many times longer than that read the conversion takes per row. The
// fixed rate, measured on one machine, stands in where no sample could be read.
struct ConversionPace {
    // The ORDER BY of the old table's rows as the conversion reads them.
    std::string_view reading_order;
    // The whole conversion's time per row over the sample read's time per row.
    double sample_ratio = 1.0;
    double seconds_per_million_rows = 1.0;
};

// What the check of a database file found: its findings (empty for a sound file), and whether
// it was stopped before the end.
struct FileCheck {
    std::vector<std::string> problems;
    bool cut_short = false;
};

class Backend {
  public:
    using Check = std::function<tl::expected<void, core::Error>()>;

    Backend() = default;
    Backend(const Backend&) = delete;
    Backend& operator=(const Backend&) = delete;
    virtual ~Backend() = default;

    virtual core::DbKind kind() const = 0;

    // --- Its SQL ------------------------------------------------------------------------

    // The placeholder for the n-th parameter (from 1) of a statement.
    virtual std::string placeholder(int n) const = 0;
    // The column type of the catalogue's floats, and what follows a CREATE TABLE's columns.
    virtual std::string_view float_column_type() const = 0;
    virtual std::string_view table_options() const = 0;
    virtual const CountingQueries& counting_queries() const = 0;

    // --- Opening ------------------------------------------------------------------------

    // Its server's address; none for a back end whose address is a file's path.
    virtual std::optional<UrlShape> url_shape() const = 0;

    // Opens the database `config` names, waiting until `budget` has passed for a server that
    // cannot take a connection yet. Failures are Database errors, with any password masked.
    // `socket_candidates` are the local sockets a server that refuses the login over TCP is
    // tried through, where the back end has such a way in.
    [[nodiscard]] virtual tl::expected<std::shared_ptr<Engine>, core::Error> connect(
        const core::Config& config, std::span<const std::string_view> socket_candidates,
        std::chrono::milliseconds budget) const = 0;
    // Whether the server is one node of a cluster that refuses the plain server's named locks.
    virtual bool cluster_node(const Engine& engine) const = 0;

    // --- Sharing the server with other clients --------------------------------------------

    // The way of holding the schema lock on the database `engine` is connected to.
    [[nodiscard]] virtual tl::expected<std::unique_ptr<lock::LockMechanism>, core::Error>
    schema_lock(Engine& engine, const core::Config& config,
                const lock::LeaseTiming& lease) const = 0;
    // Whether a run waiting for the schema lock keeps its connection between its tries (one
    // that holds no slot of a server's).
    virtual bool keeps_connection_while_waiting() const = 0;
    // The statements of one table change, each waiting at most `statement_wait` for the
    // table's lock, `check` (when given) run where nothing can change what it checks before
    // they act.
    [[nodiscard]] virtual tl::expected<void, core::Error> change_table(
        Engine& engine, std::string_view table, std::span<const std::string> statements,
        const Check& check, std::chrono::milliseconds statement_wait) const = 0;
    // A limit past which every statement of the back end's gives up on a held database by
    // itself (SQLite's busy timeout): a table change that has waited as long fails with that
    // statement's own failure, as every other statement of the run would.
    virtual std::optional<std::chrono::seconds> statement_limit() const = 0;
    // Who holds `table` as the server tells it, for the operator.
    [[nodiscard]] virtual tl::expected<std::vector<std::string>, core::Error> lock_holders(
        Engine& engine, std::string_view table, Awaited awaited,
        std::chrono::seconds open_for) const = 0;
    // Whether the tool stands aside for other writers between its transactions: where the
    // whole database is locked by a writer and waiting writers keep no queue.
    virtual bool takes_turns_with_writers() const = 0;
    // Whether an index on a table the service writes is built without locking out writers,
    // which an interrupted build leaves behind invalid.
    virtual bool builds_indexes_concurrently() const = 0;
    // The replicas of the server that the conversion keeps within reach.
    virtual std::vector<std::unique_ptr<replicas::Replicas>> replicas(Engine& primary) const = 0;

    // --- Looking before an upgrade ---------------------------------------------------------

    // Opens the database `config` names to read only; on SQLite without changing the file, or
    // making one. A missing file is nothing (no database yet).
    [[nodiscard]] virtual tl::expected<std::shared_ptr<Engine>, core::Error> open_to_read(
        const core::Config& config) const = 0;
    // The lock a step of `work` takes on its table, in the server's words.
    virtual std::string_view table_lock(TableWork work) const = 0;
    // A query of a table's columns (its name between the quotes) as pairs of name and type,
    // the type written as the catalogue writes it for this back end.
    virtual std::string_view column_types_query() const = 0;
    // The rows of `table` (a fixed name): counted where that is quick, else estimated.
    [[nodiscard]] virtual tl::expected<RowCount, core::Error> row_count(
        Engine& engine, std::string_view table) const = 0;
    // Who holds `table` (a fixed name) now, at any age of their transaction, one line each.
    [[nodiscard]] virtual tl::expected<std::vector<std::string>, core::Error> holders_now(
        Engine& engine, std::string_view table) const = 0;
    // How the plan estimates the governor history conversion's time.
    virtual ConversionPace conversion_pace() const = 0;
    // The check of the database file itself, stopped once `budget` has passed; none for a
    // server, whose files are its own to check.
    [[nodiscard]] virtual tl::expected<std::optional<FileCheck>, core::Error> check_file(
        Engine& engine, std::chrono::milliseconds budget) const = 0;

    // --- The governor history conversion ---------------------------------------------------

    virtual const migrations::history_gov::Dialect& conversion_dialect() const = 0;
};

// The one object of each kind.
const Backend& backend_for(core::DbKind kind);

}  // namespace kelstats::db
