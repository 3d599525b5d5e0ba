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

constexpr CountingQueries kQueries = {
    "SELECT COUNT(*) as cnt FROM information_schema.tables WHERE table_name = '{}' AND "
    "table_schema = current_schema()",
    "SELECT COUNT(*) as cnt FROM information_schema.columns WHERE table_name = '{}' AND "
    "column_name = '{}' AND table_schema = current_schema()",
    "SELECT COUNT(*) as cnt FROM pg_indexes WHERE tablename = '{}' AND indexname = '{}' AND "
    "schemaname = current_schema()"};

constexpr std::string_view kSchemes[] = {"postgres://", "postgresql://"};

class PostgresBackend final : public Backend {
  public:
    core::DbKind kind() const override { return core::DbKind::Postgresql; }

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
    bool builds_indexes_concurrently() const override { return true; }
    std::vector<std::unique_ptr<replicas::Replicas>> replicas(Engine& primary) const override {
        std::vector<std::unique_ptr<replicas::Replicas>> found;
        if (auto standbys = replicas::postgres_standbys(primary)) {
            found.push_back(std::move(standbys));
        }
        return found;
    }

    const migrations::history_gov::Dialect& conversion_dialect() const override {
        return migrations::history_gov::postgres_dialect();
    }
};

}  // namespace

const Backend& postgres_backend() {
    static const PostgresBackend backend;
    return backend;
}

}  // namespace kelstats::db
