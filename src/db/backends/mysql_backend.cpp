// MySQL and MariaDB, a plain server or a Galera cluster's node.
#include <fmt/format.h>

#include <optional>

#include "core/try.hpp"
#include "db/address/trusted_socket.hpp"
#include "db/backends/backends.hpp"
#include "db/backends/opening.hpp"
#include "db/drivers/connect_retries.hpp"
#include "db/engine/engine.hpp"
#include "db/lock/galera_lease.hpp"
#include "db/lock/mysql_named_lock.hpp"
#include "db/migrations/catalogue.hpp"
#include "db/migrations/history_gov/dialect.hpp"
#include "db/replicas/replicas.hpp"
#include "db/sharing/lock_holders.hpp"
#include "db/sharing/table_change.hpp"

namespace kelstats::db {

namespace {

using Clock = std::chrono::steady_clock;

// A table this small is counted: reading it takes a fraction of a second.
constexpr long long kCountedBytes = 64LL * 1024 * 1024;

// DATABASE() keeps the count to the schema the connection uses, so a table of the same name in
// another schema is not counted. The statistics view has one row per column of an index: an index
// over three columns counts 3, so a caller may test the result only against zero.
constexpr CountingQueries kQueries = {
    "SELECT COUNT(*) as cnt FROM information_schema.tables WHERE table_name = '{}' AND "
    "table_schema = DATABASE()",
    "SELECT COUNT(*) as cnt FROM information_schema.columns WHERE table_name = '{}' AND "
    "column_name = '{}' AND table_schema = DATABASE()",
    "SELECT COUNT(*) as cnt FROM information_schema.statistics WHERE table_name = '{}' AND "
    "index_name = '{}' AND table_schema = DATABASE()"};

// Over TCP first; through a trusted local socket when the server refuses the port, or the
// login that TCP brought, and such a socket is there.
tl::expected<MysqlConnection, ConnectFailure> open_mysql(
    const core::Config& config, const Opening& opening,
    std::span<const std::string_view> socket_candidates) {
    const auto options = parse_mysql_url(opening.url());
    if (!options) {
        return tl::unexpected(ConnectFailure{options.error()});
    }
    // Filled by the lambda below, which captures it by reference; that is how a socket found
    // during the TCP tries reaches the code after them.
    std::optional<std::string> socket;
    auto first = with_connect_retries(
        [&](std::chrono::seconds timeout) -> tl::expected<MysqlConnection, ConnectFailure> {
            auto r = MysqlConnection::open(*options, timeout);
            // A refused TCP port with a trusted socket at hand: no point waiting for TCP.
            if (!r && r.error().kind == DbFailure::Refused) {
                // The lookup runs after each refused try, so a socket that appears while the
                // server is starting is still found. Only the failure's kind is rewritten, which
                // ends the retries; its text and error number stay.
                if ((socket = trusted_mysql_socket(config, socket_candidates))) {
                    r.error().kind = DbFailure::Other;
                }
            }
            return r;
        },
        opening.deadline(), [&](const std::string& text) { return opening.masked(text); });
    if (first) {
        return first;
    }
    // No socket yet means that TCP failed in another way or that no candidate passed. Only a
    // denied login is worth a lookup here; any other failure goes back as TCP reported it.
    if (!socket) {
        if (first.error().kind != DbFailure::Denied) {
            return first;
        }
        socket = trusted_mysql_socket(config, socket_candidates);
        if (!socket) {
            return first;
        }
    }
    // A copy with just the socket set, so the login and every other option are those that were
    // tried over TCP.
    MysqlOptions through_socket = *options;
    through_socket.socket = *socket;
    // One try, outside the retry loop, with what is left of the budget in whole seconds, rounded
    // up: 2.3 s left gives 3 s. When the deadline has passed the difference is zero or negative
    // and the floor of 1 s applies, so this try may end shortly after the deadline.
    return MysqlConnection::open(
        through_socket,
        std::max(std::chrono::ceil<std::chrono::seconds>(opening.deadline() - Clock::now()),
                 std::chrono::seconds(1)));
}

// UrlShape holds a span over this array and does not own it, so the array must have static
// lifetime.
constexpr std::string_view kSchemes[] = {"mysql://"};

// Holds no fields: whatever depends on a connection comes in through the engine argument, which is
// why one const object can serve every caller.
class MysqlBackend final : public Backend {
  public:
    core::DbKind kind() const override { return core::DbKind::Mysql; }

    // MySQL's parameters carry no number, so a statement's values must be bound in the order in
    // which their marks appear in the text.
    std::string placeholder(int /*n*/) const override { return "?"; }
    std::string_view float_column_type() const override { return "FLOAT"; }
    std::string_view table_options() const override { return migrations::MYSQL_TABLE_OPTIONS; }
    const CountingQueries& counting_queries() const override { return kQueries; }

    std::optional<UrlShape> url_shape() const override {
        return UrlShape{"mysql", "3306", true, kSchemes};
    }
    tl::expected<std::shared_ptr<Engine>, core::Error> connect(
        const core::Config& config, std::span<const std::string_view> socket_candidates,
        std::chrono::milliseconds budget) const override {
        const Opening opening(config, budget);
        TRY(opening.no_nul_byte(opening.url(), "the connection address"));
        auto c = open_mysql(config, opening, socket_candidates);
        if (!c) {
            return tl::unexpected(opening.failure(c.error()));
        }
        return Engine::adopt(std::move(*c), socket_candidates);
    }
    bool cluster_node(const Engine& engine) const override {
        // The cast gives null when the engine holds another kind of connection, which counts as no
        // cluster node.
        const auto* mysql = engine.connection_as<MysqlConnection>();
        return mysql != nullptr && mysql->cluster_node();
    }

    tl::expected<std::unique_ptr<lock::LockMechanism>, core::Error> schema_lock(
        Engine& engine, const core::Config& config, const lock::LeaseTiming& lease) const override {
        // A Galera node refuses GET_LOCK.
        if (cluster_node(engine)) {
            return std::make_unique<lock::GaleraLease>(engine, config, lease);
        }
        // GET_LOCK names are shared by the whole server, so the lock's name is made from the
        // database's name, which keeps runs on different databases apart. DATABASE() is NULL when
        // none is selected, hence the fallback.
        TRY_ASSIGN(const std::optional<std::string> database,
                   engine.fetch_optional_text("SELECT DATABASE()"));
        return std::make_unique<lock::MysqlNamedLock>(engine,
                                                      lock::named_lock_name(database.value_or("")));
    }
    bool keeps_connection_while_waiting() const override { return false; }
    tl::expected<void, core::Error> change_table(
        Engine& engine, std::string_view table, std::span<const std::string> statements,
        const Check& check, std::chrono::milliseconds statement_wait) const override {
        return change_mysql_table(engine, table, statements, check, statement_wait);
    }
    std::optional<std::chrono::seconds> statement_limit() const override { return std::nullopt; }
    tl::expected<std::vector<std::string>, core::Error> lock_holders(
        Engine& engine, std::string_view table, Awaited /*awaited*/,
        std::chrono::seconds open_for) const override {
        return mysql_lock_holders(engine, table, open_for);
    }
    bool takes_turns_with_writers() const override { return false; }
    bool builds_indexes_concurrently() const override { return false; }
    std::vector<std::unique_ptr<replicas::Replicas>> replicas(Engine& primary) const override {
        std::vector<std::unique_ptr<replicas::Replicas>> found;
        // Each finder returns null when it has nothing to watch. The two are asked independently,
        // so the result may hold none, one or both.
        if (auto nodes = replicas::galera_nodes(primary)) {
            found.push_back(std::move(nodes));
        }
        if (auto others = replicas::mysql_replicas(primary)) {
            found.push_back(std::move(others));
        }
        return found;
    }

    tl::expected<std::shared_ptr<Engine>, core::Error> open_to_read(
        const core::Config& config) const override {
        // The same opening as a run's, with the fixed candidate list and budget, since this call
        // takes neither from its caller.
        return connect(config, core::MYSQL_SOCKET_CANDIDATES, CONNECT_BUDGET);
    }
    std::string_view table_lock(TableWork work) const override {
        switch (work) {
            case TableWork::Create:
                return "none (a new table)";
            case TableWork::ChangeDefinition:
            case TableWork::Drop:
                return "exclusive metadata lock";
            case TableWork::DeleteRows:
                return "row locks";
            case TableWork::CopyRows:
                return "exclusive metadata lock to move it aside, then row locks per page";
            case TableWork::BuildIndex:
                return "shared metadata lock (built online), exclusive at its start and end";
        }
        return "";
    }
    std::string_view column_types_query() const override {
        // Brings the server's type names to the catalogue's spelling: a varchar of 64 becomes
        // VARCHAR(64), int becomes INTEGER, and any other type is put in capitals, so double
        // becomes DOUBLE.
        return "SELECT COLUMN_NAME, CASE WHEN DATA_TYPE = 'varchar' THEN CONCAT('VARCHAR(', "
               "CHARACTER_MAXIMUM_LENGTH, ')') WHEN DATA_TYPE = 'int' THEN 'INTEGER' ELSE "
               "UPPER(DATA_TYPE) END FROM information_schema.COLUMNS WHERE TABLE_NAME = '{}' AND "
               "TABLE_SCHEMA = DATABASE() ORDER BY ORDINAL_POSITION";
    }
    tl::expected<RowCount, core::Error> row_count(Engine& engine,
                                                  std::string_view table) const override {
        // InnoDB counts by reading the whole table; past a few tens of megabytes its own
        // estimate is taken instead. The statistics are unsigned, which the prepared reads give
        // as NULL: read signed.
        TRY_ASSIGN(const std::optional<TextRow> stats,
                   engine.fetch_first_row(fmt::format(
                       "SELECT CAST(DATA_LENGTH AS SIGNED), CAST(TABLE_ROWS AS SIGNED) FROM "
                       "information_schema.TABLES WHERE "
                       "TABLE_SCHEMA = DATABASE() AND TABLE_NAME = '{}'",
                       table)));
        // Column i as an integer, or 0 when the query found no such table. A missing table thus
        // falls through to the COUNT below, and the server's own error is what the caller gets.
        const auto number = [&](std::size_t i) {
            return stats && i < stats->size()
                       ? std::strtoll((*stats)[i].second.c_str(), nullptr, 10)
                       : 0;
        };
        // Both conditions must hold: 200 MiB with 1,500,000 rows in the statistics returns that
        // figure as an estimate, while a table of 10 MiB is counted. A large table whose
        // statistics say 0 rows is counted too, rather than reported as empty.
        if (number(0) >= kCountedBytes && number(1) > 0) {
            return RowCount{number(1), true};
        }
        return engine.fetch_i64(fmt::format("SELECT COUNT(*) FROM {}", table))
            .map([](std::int64_t rows) {
                return RowCount{rows, false};
            });
    }
    tl::expected<std::vector<std::string>, core::Error> holders_now(
        Engine& engine, std::string_view table) const override {
        return mysql_lock_holders(engine, table, std::chrono::seconds(0));
    }
    ConversionPace conversion_pace() const override {
        // With a sample read at 2 s per million rows, the ratio puts the conversion at 8.8 s per
        // million; without a sample, 5 s is assumed. The ratio holds only for this reading order,
        // so the two change together.
        return {.reading_order = "ts, username, server_id",
                .sample_ratio = 4.4,
                .seconds_per_million_rows = 5.0};
    }
    tl::expected<std::optional<FileCheck>, core::Error> check_file(
        Engine& /*engine*/, std::chrono::milliseconds /*budget*/) const override {
        return std::nullopt;
    }

    const migrations::history_gov::Dialect& conversion_dialect() const override {
        return migrations::history_gov::mysql_dialect();
    }
};

}  // namespace

const Backend& mysql_backend() {
    // Built on the first call, which C++ guarantees happens once even when threads race to it; the
    // reference stays valid until the program's statics are destroyed.
    static const MysqlBackend backend;
    return backend;
}

}  // namespace kelstats::db
