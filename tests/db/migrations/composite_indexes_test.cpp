// The composite indexes of tables in service: built while a collector writes, waiting for what
// holds the table without holding the collector up; on PostgreSQL concurrently, and an index an
// interrupted concurrent build left invalid is built again rather than taken as present.
#include "db/migrations/composite_indexes.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "db/migrations/catalogue.hpp"
#include "db/migrations/introspection.hpp"
#include "db/migrations/schema_fixture.hpp"
#include "support/collector.hpp"

namespace kelstats::db::migrations {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr std::string_view kIndex = "ix_kel_stats2_history_server_created";

class CompositeIndexes : public test::SchemaTest {
  protected:
    void SetUp() override {
        SchemaTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        ASSERT_TRUE(create_missing_tables(*engine));
        ASSERT_TRUE(ensure_composite_indexes(*engine));
        exec(kind() == DbKind::Mysql ? fmt::format("DROP INDEX {} ON kel_stats2_history", kIndex)
                                     : fmt::format("DROP INDEX {}", kIndex));
        // Rows of the history, two of them sharing server and time.
        exec(
            "INSERT INTO kel_stats2_history (id, created, server_id) VALUES (1, 100, 's'), "
            "(2, 100, 's'), (3, 200, 's')");
        take_log();
    }

    bool index_present() { return *index_exists(*engine, "kel_stats2_history", kIndex); }

    // PostgreSQL's word on the index: "valid", "invalid", or "" when there is none.
    std::string postgres_state() const {
        const std::string state = query(fmt::format(
            "SELECT CASE WHEN x.indisvalid THEN 'valid' ELSE 'invalid' END || "
            "CASE WHEN x.indisunique THEN ' unique' ELSE '' END FROM pg_index x JOIN pg_class i "
            "ON i.oid = x.indexrelid WHERE i.relname = '{}'",
            kIndex));
        return state.empty() ? state : state.substr(0, state.size() - 1);
    }
};

// A transaction of another client that holds the table as a nightly dump does: on PostgreSQL
// with a snapshot the concurrent build must wait for, on MySQL with a metadata lock.
class Dump {
  public:
    explicit Dump(const core::Config& config) {
        auto connected = Engine::connect(config, {});
        if (!connected) {
            throw std::runtime_error(connected.error().display());
        }
        engine_ = std::move(*connected);
        const std::string_view begin = engine_->kind() == DbKind::Postgresql
                                           ? "BEGIN ISOLATION LEVEL REPEATABLE READ"
                                           : "START TRANSACTION WITH CONSISTENT SNAPSHOT";
        if (!engine_->execute(begin) ||
            !engine_->fetch_i64("SELECT COUNT(*) FROM kel_stats2_history")) {
            throw std::runtime_error("the dump could not begin");
        }
    }
    void end() { (void)engine_->execute("COMMIT"); }

  private:
    std::shared_ptr<Engine> engine_;
};

TEST_P(CompositeIndexes, AreBuiltOnceADumpHoldingTheTableEndsWithoutHoldingTheCollectorUp) {
    Dump dump(database->config());
    // Long enough under way to be told from a collector's own short transactions.
    std::this_thread::sleep_for(1500ms);
    test::Collector collector(database->config(), test::CollectedTable::History);
    std::thread ending([&] {
        std::this_thread::sleep_for(2500ms);
        dump.end();
    });
    TableLockPatience patience;
    patience.first_pause = 200ms;
    patience.longest_pause = 1s;
    auto made = ensure_composite_indexes(*engine, patience);
    ending.join();
    const test::Collector::Figures figures = collector.stop();

    ASSERT_TRUE(made) << made.error().display();
    EXPECT_TRUE(index_present());
    EXPECT_EQ(figures.failures, 0u) << test::describe(figures);
    EXPECT_LT(figures.worst, 2s) << test::describe(figures);
    const std::vector<std::string> said = messages(take_log());
    EXPECT_THAT(said, ::testing::Contains("Waiting for other clients to let go of a table"));
    EXPECT_THAT(said, ::testing::Contains("The table is free; going on"));
    if (kind() == DbKind::Postgresql) {
        EXPECT_EQ(postgres_state(), "valid");
    }
}

// Only PostgreSQL builds concurrently.
class InvalidIndex : public CompositeIndexes {};

TEST_P(InvalidIndex, AnIndexAnInterruptedConcurrentBuildLeftIsBuiltAgain) {
    // A unique build over the two rows that share a key fails half-way, as an interrupted one
    // does, and leaves its index behind, invalid.
    EXPECT_THROW(query(fmt::format("CREATE UNIQUE INDEX CONCURRENTLY {} ON kel_stats2_history "
                                   "(server_id, created)",
                                   kIndex)),
                 std::runtime_error);
    ASSERT_EQ(postgres_state(), "invalid unique");
    ASSERT_TRUE(index_present()) << "listed as any other index";

    ASSERT_TRUE(ensure_composite_indexes(*engine));
    EXPECT_EQ(postgres_state(), "valid");
    for (const test::LogRecord& r : take_log()) {
        EXPECT_LT(r.level, core::log::Level::Warn) << r.message;
    }
}

// On SQLite a reader keeps every writer out, the collectors too, and an index on a table that
// has rows is built in one transaction: there is no build that could let them through.
INSTANTIATE_TEST_SUITE_P(Servers, CompositeIndexes,
                         ::testing::Values(core::DbKind::Mysql, core::DbKind::Postgresql),
                         test::backend_name);
INSTANTIATE_TEST_SUITE_P(Postgres, InvalidIndex, ::testing::Values(core::DbKind::Postgresql),
                         test::backend_name);

}  // namespace
}  // namespace kelstats::db::migrations
