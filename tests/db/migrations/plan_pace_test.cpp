#include <fmt/format.h>
#include <gmock/gmock.h>

#include <functional>

#include "db/migrations/plan/plan.hpp"
#include "db/migrations/schema_fixture.hpp"

namespace kelstats::db::migrations {
namespace {

using test::SchemaTest;

using PlanPace = SchemaTest;

// An old governor history of `rows` rows (at most 100,000), filled on the server.
void fill_old_history(const std::function<void(const std::string&)>& exec, const std::string& table,
                      int rows) {
    exec(fmt::format(
        "CREATE TABLE {} (ts INTEGER NOT NULL, username VARCHAR(255) NOT NULL, server_id "
        "VARCHAR(255) NOT NULL, sum_cpu FLOAT, sum_write FLOAT, sum_read FLOAT, "
        "limit_cpu_on_period_end INTEGER, limit_read_on_period_end INTEGER, "
        "limit_write_on_period_end INTEGER, cause_of_restrict INTEGER, PRIMARY KEY (ts, "
        "username, server_id))",
        table));
    exec(fmt::format(
        "INSERT INTO {} SELECT a.i * 10000 + b.i * 1000 + c.i * 100 + d.i * 10 + e.i, 'site0001', "
        "'localhost', 1.5, 2.5, 3.5, 100, 200, 300, 0 FROM digits a, digits b, digits c, digits "
        "d, digits e WHERE a.i * 10000 + b.i * 1000 + c.i * 100 + d.i * 10 + e.i < {}",
        table, rows));
}

// The sample is sized by the budget: the probe alone when nothing more fits, up to the
// sample's size when much does, and a table smaller than the probe read whole, once.
TEST_P(PlanPace, TheSampleReadFitsItsBudget) {
    exec("CREATE TABLE digits (i INTEGER)");
    exec("INSERT INTO digits VALUES (0), (1), (2), (3), (4), (5), (6), (7), (8), (9)");
    const auto run = [&](const std::string& sql) { exec(sql); };
    fill_old_history(run, "big_history", 60000);
    fill_old_history(run, "small_history", 1500);
    const struct {
        std::string table;
        std::chrono::milliseconds budget;
        std::int64_t rows;
    } cases[] = {
        {"big_history", std::chrono::milliseconds(0), 2000},
        {"big_history", std::chrono::milliseconds(60000), 50000},
        {"small_history", std::chrono::milliseconds(60000), 1500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}, {} ms", c.table, c.budget.count()));
        Plan plan;
        plan.steps.push_back(PlanStep{"convert", c.table, "", "", std::nullopt,
                                      RowCount{1000000, false}, std::chrono::milliseconds(1)});
        calibrate_conversion(*engine, plan, c.budget);
        const PlanStep& step = plan.steps.front();
        EXPECT_EQ(step.no_sample, "");
        ASSERT_TRUE(step.sample.has_value());
        EXPECT_EQ(step.sample->rows, c.rows);
    }
}

KELSTATS_ALL_BACKENDS(PlanPace);

}  // namespace
}  // namespace kelstats::db::migrations
