// PostgreSQL, directly or behind a pooler, a balancer or a failover manager.
#include <fmt/format.h>

#include "core/try.hpp"
#include "db/backends/backends.hpp"
#include "db/backends/opening.hpp"
#include "db/drivers/connect_retries.hpp"
#include "db/engine/engine.hpp"
#include "db/lock/postgres_advisory_lock.hpp"
#include "db/migrations/history_gov/dialect.hpp"
#include "db/replicas/replicas.hpp"
#include "db/sharing/lock_holders.hpp"
#include "db/sharing/table_change.hpp"

namespace kelstats::db {

namespace {

// current_schema() is the first schema on the search path that exists, so a table further along
// the path counts as absent. Unlike MySQL's statistics view, pg_indexes has one row per index,
// whatever its number of columns.
constexpr CountingQueries kQueries = {
    "SELECT COUNT(*) as cnt FROM information_schema.tables WHERE table_name = '{}' AND "
    "table_schema = current_schema()",
    "SELECT COUNT(*) as cnt FROM information_schema.columns WHERE table_name = '{}' AND "
    "column_name = '{}' AND table_schema = current_schema()",
    "SELECT COUNT(*) as cnt FROM pg_indexes WHERE tablename = '{}' AND indexname = '{}' AND "
    "schemaname = current_schema()"};

// A table this small is counted: reading it takes a fraction of a second.
constexpr double kCountedBytes = 64.0 * 1024 * 1024;

// The client library accepts both spellings, so an operator's address may begin with either and
// masking has to look for both.
constexpr std::string_view kSchemes[] = {"postgres://", "postgresql://"};

class PostgresBackend final : public Backend {
  public:
    core::DbKind kind() const override { return core::DbKind::Postgresql; }

    // Numbered from 1, so n = 3 gives "$3"; a statement may name the same parameter more than
    // once.
    std::string placeholder(int n) const override { return fmt::format("${}", n); }
    std::string_view float_column_type() const override { return "DOUBLE PRECISION"; }
    std::string_view table_options() const override { return ""; }
    const CountingQueries& counting_queries() const override { return kQueries; }

    std::optional<UrlShape> url_shape() const override {
        return UrlShape{"postgres", "5432", false, kSchemes};
    }
    tl::expected<std::shared_ptr<Engine>, core::Error> connect(
        const core::Config& config, std::span<const std::string_view> socket_candidates,
        std::chrono::milliseconds budget) const override {
        const Opening opening(config, budget);
        TRY(opening.no_nul_byte(opening.url(), "the connection address"));
        // The address is passed on whole, and each try gets its timeout from the retry loop. No
        // socket is tried after a refusal: the candidates are only handed to the engine with the
        // connection.
        auto c = with_connect_retries(
            [&](std::chrono::seconds timeout) {
                return PostgresConnection::open(opening.url(), timeout);
            },
            opening.deadline(), [&](const std::string& text) { return opening.masked(text); });
        if (!c) {
            return tl::unexpected(opening.failure(c.error()));
        }
        return Engine::adopt(std::move(*c), socket_candidates);
    }
    bool cluster_node(const Engine& /*engine*/) const override { return false; }

    tl::expected<std::unique_ptr<lock::LockMechanism>, core::Error> schema_lock(
        Engine& engine, const core::Config& config,
        const lock::LeaseTiming& /*lease*/) const override {
        return std::make_unique<lock::PostgresAdvisoryLock>(engine, config);
    }
    bool keeps_connection_while_waiting() const override { return false; }
    tl::expected<void, core::Error> change_table(
        Engine& engine, std::string_view table, std::span<const std::string> statements,
        const Check& check, std::chrono::milliseconds statement_wait) const override {
        return change_postgres_table(engine, table, statements, check, statement_wait);
    }
    std::optional<std::chrono::seconds> statement_limit() const override { return std::nullopt; }
    tl::expected<std::vector<std::string>, core::Error> lock_holders(
        Engine& engine, std::string_view table, Awaited awaited,
        std::chrono::seconds open_for) const override {
        return postgres_lock_holders(engine, table, awaited, open_for);
    }
    bool takes_turns_with_writers() const override { return false; }
    // CREATE INDEX CONCURRENTLY cannot run inside a transaction block, so a caller that sees true
    // has to issue the build on its own.
    bool builds_indexes_concurrently() const override { return true; }
    std::vector<std::unique_ptr<replicas::Replicas>> replicas(Engine& primary) const override {
        std::vector<std::unique_ptr<replicas::Replicas>> found;
        if (auto standbys = replicas::postgres_standbys(primary)) {
            found.push_back(std::move(standbys));
        }
        return found;
    }

    tl::expected<std::shared_ptr<Engine>, core::Error> open_to_read(
        const core::Config& config) const override {
        // The candidate list is empty because connect makes no attempt through one on this back
        // end.
        return connect(config, {}, CONNECT_BUDGET);
    }
    std::string_view table_lock(TableWork work) const override {
        // There is no default case, so a compiler that checks switches over enums can point here
        // when TableWork gains a value.
        switch (work) {
            case TableWork::Create:
                return "none (a new table)";
            case TableWork::ChangeDefinition:
            case TableWork::Drop:
                return "ACCESS EXCLUSIVE";
            case TableWork::DeleteRows:
                return "ROW EXCLUSIVE";
            case TableWork::CopyRows:
                return "ACCESS EXCLUSIVE to move it aside, then ROW EXCLUSIVE per page";
            case TableWork::BuildIndex:
                return "SHARE UPDATE EXCLUSIVE (built concurrently), SHARE if empty";
        }
        return "";
    }
    std::string_view column_types_query() const override {
        // A character varying column of length 32 reads VARCHAR(32). Other types are only put in
        // capitals, so "double precision" comes out as DOUBLE PRECISION, the very text
        // float_column_type gives.
        return "SELECT column_name, CASE WHEN data_type = 'character varying' THEN 'VARCHAR(' || "
               "character_maximum_length || ')' ELSE upper(data_type) END FROM "
               "information_schema.columns WHERE table_name = '{}' AND table_schema = "
               "current_schema() ORDER BY ordinal_position";
    }
    tl::expected<RowCount, core::Error> row_count(Engine& engine,
                                                  std::string_view table) const override {
        // The planner's own reckoning: the density of the last statistics over the pages the
        // table has now; a sample of its pages when it has never been analysed.
        TRY_ASSIGN(const std::optional<TextRow> size,
                   engine.fetch_first_row(fmt::format(
                       "SELECT pg_relation_size(c.oid)::int8, c.relpages::int8, "
                       "c.reltuples::float8 FROM pg_class c WHERE c.oid = to_regclass('{}')",
                       table)));
        // to_regclass gives NULL for an unknown name instead of raising an error, so a missing
        // table yields no row and each number is 0. It then counts as small, and the COUNT below
        // reports the failure.
        const auto number = [&](std::size_t i) {
            return size && i < size->size() ? std::strtod((*size)[i].second.c_str(), nullptr) : 0.0;
        };
        const double bytes = number(0);
        const double pages = number(1);
        const double tuples = number(2);
        if (bytes < kCountedBytes) {
            return engine.fetch_i64(fmt::format("SELECT COUNT(*) FROM {}", table))
                .map([](std::int64_t rows) {
                    return RowCount{rows, false};
                });
        }
        // A table never analysed has reltuples of 0 or -1, depending on the server's version, and
        // both fail this test. Checking the pages also keeps the division below from dividing by
        // zero.
        if (pages > 0 && tuples > 0) {
            // Rows per page at the last analysis times the pages of 8192 bytes there are now:
            // 1,000,000 tuples over 10,000 pages is 100 a page, and 163,840,000 bytes is 20,000
            // pages, which gives 2,000,000 rows. Growth since the analysis is thus taken into
            // account.
            return RowCount{static_cast<std::int64_t>(tuples / pages * (bytes / 8192.0)), true};
        }
        // SYSTEM picks whole pages, about one in a hundred, and the count is scaled back up:
        // 12,345 sampled rows give 1,234,500. The result varies from call to call, hence the
        // estimated mark.
        return engine
            .fetch_i64(
                fmt::format("SELECT (COUNT(*) * 100)::int8 FROM {} TABLESAMPLE SYSTEM (1)", table))
            .map([](std::int64_t rows) {
                return RowCount{rows, true};
            });
    }
    tl::expected<std::vector<std::string>, core::Error> holders_now(
        Engine& engine, std::string_view table) const override {
        // A minimum age of zero leaves no transaction out for being too young.
        return postgres_lock_holders(engine, table, Awaited::TableLocks, std::chrono::seconds(0));
    }
    ConversionPace conversion_pace() const override {
        // A sample read at 0.5 s per million rows gives 3.8 s per million for the conversion; 1.9
        // s stands in when there is no sample. These figures belong to PostgreSQL alone and cannot
        // be carried over to another back end.
        return {.reading_order = "ts, username, server_id",
                .sample_ratio = 7.6,
                .seconds_per_million_rows = 1.9};
    }
    tl::expected<std::optional<FileCheck>, core::Error> check_file(
        Engine& /*engine*/, std::chrono::milliseconds /*budget*/) const override {
        // No value means that there was no file to check, which differs from a FileCheck without
        // problems, the sign of a sound file.
        return std::nullopt;
    }

    const migrations::history_gov::Dialect& conversion_dialect() const override {
        return migrations::history_gov::postgres_dialect();
    }
};

}  // namespace

const Backend& postgres_backend() {
    // Sharing one object between all callers works because the class has no fields; a member added
    // to it would be shared by every engine and thread.
    static const PostgresBackend backend;
    return backend;
}

}  // namespace kelstats::db
