// A run that upgrades a table another client holds in an open transaction, while a collector
// writes into it: the run waits in short tries, says what holds the table, and goes on once
// the holder lets go; the collector is never held up long. A holder that never lets go ends the
// run with an error that names the table and the holder, and leaves the change to the next run.
#include "db/sharing/table_change.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <chrono>
#include <thread>

#include "db/migrations/introspection.hpp"
#include "db/migrations/old_schema.hpp"
#include "db/migrations/runner.hpp"
#include "db/migrations/schema_fixture.hpp"
#include "support/collector.hpp"

namespace kelstats::db {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Patient enough for the holders below, and quick to say so.
TableLockPatience patience(std::chrono::seconds give_up) {
    TableLockPatience p;
    p.give_up = give_up;
    p.report_every = 1s;
    p.first_pause = 200ms;
    p.longest_pause = 1s;
    return p;
}

// Another client's transaction that has read the incident table; it lets go when told to.
class Holder {
  public:
    explicit Holder(const core::Config& config) {
        auto connected = Engine::connect(config, {});
        if (!connected) {
            throw std::runtime_error(connected.error().display());
        }
        engine_ = std::move(*connected);
        const bool postgres = engine_->kind() == DbKind::Postgresql;
        auto id = engine_->fetch_i64(postgres ? "SELECT pg_backend_pid()::int8"
                                              : "SELECT CAST(CONNECTION_ID() AS SIGNED)");
        if (!id || !engine_->execute("BEGIN") ||
            !engine_->fetch_i64("SELECT COUNT(*) FROM kel_stats2_incident")) {
            throw std::runtime_error("the holder could not begin");
        }
        // As the server names the session in its lists.
        name_ = fmt::format("{} {}", postgres ? "pid" : "connection", *id);
    }
    const std::string& name() const { return name_; }
    void let_go() { (void)engine_->execute("COMMIT"); }

  private:
    std::shared_ptr<Engine> engine_;
    std::string name_;
};

class HeldTable : public test::SchemaTest {
  protected:
    void SetUp() override {
        SchemaTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        // A database where only the incident change is pending.
        ASSERT_TRUE(migrations::create_missing_tables(*engine));
        exec("DROP TABLE kel_stats2_incident");
        exec(test::old_incident_sql());
        exec(
            "INSERT INTO kel_stats2_incident (uid, server_id, incident_start_time) VALUES (1, "
            "'old', 1)");
        ASSERT_TRUE(migrations::ensure_composite_indexes(*engine));
        ASSERT_TRUE(migrations::stamp_revision(*engine, "15fed017ca0b"));
        take_log();
    }

    tl::expected<void, Error> upgrade(std::chrono::seconds give_up) {
        return migrations::run_migrations(*engine, config_path(),
                                          migrations::HISTORY_GOV_BATCH_SIZE, patience(give_up));
    }
};

TEST_P(HeldTable, TheRunWaitsSaysWhoHoldsTheTableAndGoesOnOnceItLetsGo) {
    Holder holder(database->config());
    test::Collector collector(database->config(), test::CollectedTable::Incident);
    std::thread letting_go([&] {
        std::this_thread::sleep_for(3s);
        holder.let_go();
    });
    const auto started = Clock::now();
    auto upgraded = upgrade(60s);
    const auto took = Clock::now() - started;
    letting_go.join();
    const test::Collector::Figures figures = collector.stop();

    ASSERT_TRUE(upgraded) << upgraded.error().display();
    EXPECT_GE(took, 2500ms) << "it went on while the table was held";
    EXPECT_TRUE(columns("kel_stats2_incident").count("dump_time"));
    EXPECT_EQ(figures.failures, 0u) << test::describe(figures);
    EXPECT_LT(figures.worst, 2s) << test::describe(figures);

    std::vector<std::string> said;
    for (const test::LogRecord& r : take_log()) {
        if (r.level < core::log::Level::Info || r.target != "kelstats_db::engine") {
            continue;
        }
        said.push_back(r.message);
        EXPECT_EQ(r.field("table"), "kel_stats2_incident") << r.message;
        if (r.message != "The table is free; going on") {
            EXPECT_THAT(r.field("held_by"), HasSubstr(holder.name())) << r.message;
        }
    }
    ASSERT_GE(said.size(), 3u) << ::testing::PrintToString(said);
    EXPECT_EQ(said.front(), "Waiting for other clients to let go of a table");
    EXPECT_EQ(said[1], "Still waiting for the table");
    EXPECT_EQ(said.back(), "The table is free; going on");
}

TEST_P(HeldTable, AHolderThatNeverLetsGoEndsTheRunNamingTheTableAndTheHolder) {
    Holder holder(database->config());
    const auto started = Clock::now();
    auto upgraded = upgrade(2s);
    const auto took = Clock::now() - started;
    ASSERT_FALSE(upgraded);
    EXPECT_THAT(upgraded.error().display(),
                HasSubstr("waiting for other clients to let go of kel_stats2_incident"));
    EXPECT_THAT(upgraded.error().display(), HasSubstr(holder.name()));
    EXPECT_LT(took, 6s);
    EXPECT_FALSE(columns("kel_stats2_incident").count("dump_time"));
    EXPECT_EQ(query("SELECT version_num FROM alembic_version"), "15fed017ca0b\n");

    // The next run, once the holder is gone, finishes the change.
    holder.let_go();
    auto next = upgrade(2s);
    ASSERT_TRUE(next) << next.error().display();
    EXPECT_TRUE(columns("kel_stats2_incident").count("snapshot_count"));
    EXPECT_EQ(query("SELECT version_num FROM alembic_version"), "54d3ae3043dd\n");
}

// On SQLite a reader keeps every writer out, the collectors too: there is nothing the tool
// could let through.
INSTANTIATE_TEST_SUITE_P(Servers, HeldTable,
                         ::testing::Values(core::DbKind::Mysql, core::DbKind::Postgresql),
                         test::backend_name);

// A change acts on what its look found only once it has checked it again, the table locked: a
// step whose look was behind (a standby's, a cache's) looks again instead of acting, and one
// that can never see the table as it is gives up without having acted.
using StaleLook = test::SchemaTest;

TEST_P(StaleLook, AChangeChecksWhatItsLookFoundBeforeItActs) {
    exec("CREATE TABLE t (id INTEGER, v INTEGER)");
    exec("INSERT INTO t (id, v) VALUES (1, 1)");
    TableChange change(*engine, "t", patience(5s));
    // Drops the table "while it still lacks v", which the look believes and the table denies.
    const auto drop_if_v_missing = [&](bool look_says_missing) -> tl::expected<void, Error> {
        if (!look_says_missing) {
            return {};
        }
        return change.execute(std::string("DROP TABLE t"),
                              [&] { return migrations::expect_column(*engine, "t", "v", false); });
    };

    int looks = 0;
    auto done = change.run([&] {
        ++looks;
        const bool behind = looks == 1;
        return drop_if_v_missing(behind || !migrations::column_exists(*engine, "t", "v").value());
    });
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(looks, 2);
    EXPECT_TRUE(tables().count("t"));

    looks = 0;
    auto stuck = change.run([&] {
        ++looks;
        return drop_if_v_missing(true);
    });
    ASSERT_FALSE(stuck);
    EXPECT_EQ(stuck.error().failure(), core::DbFailure::Stale) << stuck.error().display();
    EXPECT_EQ(looks, 3);
    EXPECT_TRUE(tables().count("t"));
    EXPECT_EQ(count("t"), 1);
}

KELSTATS_ALL_BACKENDS(StaleLook);

}  // namespace
}  // namespace kelstats::db
