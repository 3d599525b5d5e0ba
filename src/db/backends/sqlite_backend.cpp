// SQLite: one file, locked as a whole by a writer; the tool's code runs in its SQL.
#include <fmt/format.h>

#include <filesystem>

#include "core/proc_locks.hpp"
#include "core/try.hpp"
#include "db/backends/backends.hpp"
#include "db/backends/opening.hpp"
#include "db/engine/engine.hpp"
#include "db/lock/sqlite_lock_file.hpp"
#include "db/migrations/history_gov/dialect.hpp"
#include "db/replicas/replicas.hpp"
#include "db/sharing/table_change.hpp"

namespace kelstats::db {

namespace {

constexpr CountingQueries kQueries = {
    "SELECT COUNT(*) as cnt FROM sqlite_master WHERE type='table' AND name='{}'",
    "SELECT COUNT(*) as cnt FROM pragma_table_info('{}') WHERE name = '{}'",
    "SELECT COUNT(*) as cnt FROM sqlite_master WHERE type = 'index' AND tbl_name = '{}' AND "
    "name = '{}'"};

class SqliteBackend final : public Backend {
  public:
    core::DbKind kind() const override { return core::DbKind::Sqlite; }

    std::string placeholder(int /*n*/) const override { return "?"; }
    std::string_view float_column_type() const override { return "FLOAT"; }
    std::string_view table_options() const override { return ""; }
    const CountingQueries& counting_queries() const override { return kQueries; }

    // Its address is the file's path.
    std::optional<UrlShape> url_shape() const override { return std::nullopt; }
    tl::expected<std::shared_ptr<Engine>, core::Error> connect(
        const core::Config& config, std::span<const std::string_view> socket_candidates,
        std::chrono::milliseconds budget) const override {
        const Opening opening(config, budget);
        TRY(opening.no_nul_byte(config.sqlite_db_path, "the SQLite database path"));
        auto c = SqliteConnection::open(config.sqlite_db_path);
        if (!c) {
            return tl::unexpected(core::Error::database(std::move(c.error().text),
                                                        std::move(c.error().code), c.error().kind));
        }
        return Engine::adopt(std::move(*c), socket_candidates);
    }
    bool cluster_node(const Engine& /*engine*/) const override { return false; }

    tl::expected<std::unique_ptr<lock::LockMechanism>, core::Error> schema_lock(
        Engine& /*engine*/, const core::Config& config,
        const lock::LeaseTiming& /*lease*/) const override {
        return std::make_unique<lock::SqliteLockFile>(config.sqlite_db_path);
    }
    // Its lock is a file's: a waiting run's connection holds no server's slot.
    bool keeps_connection_while_waiting() const override { return true; }
    tl::expected<void, core::Error> change_table(
        Engine& engine, std::string_view table, std::span<const std::string> statements,
        const Check& check, std::chrono::milliseconds statement_wait) const override {
        return change_sqlite_table(engine, table, statements, check, statement_wait);
    }
    std::optional<std::chrono::seconds> statement_limit() const override {
        return std::chrono::ceil<std::chrono::seconds>(SqliteConnection::BUSY_TIMEOUT);
    }
    tl::expected<std::vector<std::string>, core::Error> lock_holders(
        Engine& /*engine*/, std::string_view /*table*/, Awaited /*awaited*/,
        std::chrono::seconds /*open_for*/) const override {
        // SQLite's locks are on the file, and say nothing of who holds them.
        return std::vector<std::string>{"another program with the database file open"};
    }
    bool takes_turns_with_writers() const override { return true; }
    bool builds_indexes_concurrently() const override { return false; }
    std::vector<std::unique_ptr<replicas::Replicas>> replicas(Engine& /*primary*/) const override {
        return {};
    }

    tl::expected<std::shared_ptr<Engine>, core::Error> open_to_read(
        const core::Config& config) const override {
        const Opening opening(config, CONNECT_BUDGET);
        TRY(opening.no_nul_byte(config.sqlite_db_path, "the SQLite database path"));
        std::error_code ec;
        // No file yet is an empty database, which a default run would build; one in memory
        // stands for it, and the disk is left as it is.
        const bool exists = std::filesystem::exists(config.sqlite_db_path, ec);
        auto c = exists ? SqliteConnection::open_to_read(config.sqlite_db_path)
                        : SqliteConnection::open_to_read(":memory:");
        if (!c) {
            return tl::unexpected(core::Error::database(std::move(c.error().text),
                                                        std::move(c.error().code), c.error().kind));
        }
        return Engine::adopt(std::move(*c), {});
    }
    std::string_view table_lock(TableWork /*work*/) const override {
        return "the database file's write lock";
    }
    std::string_view column_types_query() const override {
        return "SELECT name, upper(type) FROM pragma_table_info('{}') ORDER BY cid";
    }
    tl::expected<RowCount, core::Error> row_count(Engine& engine,
                                                  std::string_view table) const override {
        // SQLite counts over the smallest b-tree of the table: quick enough for millions.
        return engine.fetch_i64(fmt::format("SELECT COUNT(*) FROM {}", table))
            .map([](std::int64_t rows) {
                return RowCount{rows, false};
            });
    }
    tl::expected<std::vector<std::string>, core::Error> holders_now(
        Engine& engine, std::string_view /*table*/) const override {
        // SQLite locks the file as a whole; the kernel knows who holds its locks.
        TRY_ASSIGN(const std::optional<std::string> file,
                   engine.fetch_optional_text(
                       "SELECT file FROM pragma_database_list WHERE name = 'main'"));
        std::vector<std::string> holders;
        if (!file || file->empty()) {
            return holders;
        }
        auto locks = core::file_locks(*file);
        if (!locks) {
            return tl::unexpected(std::move(locks.error()));
        }
        for (const core::FileLock& lock : *locks) {
            holders.push_back(fmt::format("process {} ({} lock on the file)", lock.pid,
                                          lock.mode == "WRITE" ? "write" : "read"));
        }
        return holders;
    }
    ConversionPace conversion_pace() const override {
        // The conversion reads the old table in its file's order and sorts a copy apart.
        return {.reading_order = "rowid", .sample_ratio = 5.2, .seconds_per_million_rows = 1.1};
    }
    tl::expected<std::optional<FileCheck>, core::Error> check_file(
        Engine& engine, std::chrono::milliseconds budget) const override {
        auto* sqlite = engine.connection_as<SqliteConnection>();
        if (sqlite == nullptr) {
            return std::nullopt;
        }
        auto checked = sqlite->quick_check(budget);
        if (!checked) {
            return tl::unexpected(Engine::failure(std::move(checked.error())));
        }
        FileCheck check{{}, checked->cut_short};
        for (std::string& line : checked->lines) {
            if (line != "ok") {
                check.problems.push_back(std::move(line));
            }
        }
        return check;
    }

    const migrations::history_gov::Dialect& conversion_dialect() const override {
        return migrations::history_gov::sqlite_dialect();
    }
};

}  // namespace

const Backend& sqlite_backend() {
    static const SqliteBackend backend;
    return backend;
}

}  // namespace kelstats::db
