// The conversion's estimate from the machine at hand: a fixed rate per back end is right only
// on a machine as fast as the one it was measured on, so the plan times a read of the old
// table's first rows, as the conversion reads them, and scales it by the back end's measured
// ratio of the whole conversion to that read.
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "core/try.hpp"
#include "db/migrations/plan/plan.hpp"

namespace kelstats::db::migrations {

namespace {

using Clock = std::chrono::steady_clock;

// A first read this small takes a few milliseconds on any server with the reading order's
// index; the second is sized from it to fit the budget, and more rows than this add little.
constexpr std::int64_t kProbeRows = 2000;
constexpr std::int64_t kSampleRows = 50000;

// Reads every column of the first `rows` rows of `table` in `order` on the server, handing
// back only their count, so that the time is the server's read rather than the transfer.
tl::expected<SampleRead, core::Error> timed_read(Engine& engine, std::string_view table,
                                                 std::string_view order, std::int64_t rows) {
    const std::string sql = fmt::format(
        "SELECT COUNT(*), COUNT(username), COUNT(server_id), COUNT(sum_cpu), COUNT(sum_write), "
        "COUNT(sum_read), COUNT(limit_cpu_on_period_end), COUNT(limit_read_on_period_end), "
        "COUNT(limit_write_on_period_end), COUNT(cause_of_restrict) FROM (SELECT * FROM {} ORDER "
        "BY {} LIMIT {}) s",
        table, order, rows);
    const auto start = Clock::now();
    TRY_ASSIGN(const std::optional<TextRow> row, engine.fetch_first_row(sql));
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
    const std::int64_t read =
        row && !row->empty() ? std::strtoll(row->front().second.c_str(), nullptr, 10) : 0;
    return SampleRead{read, took};
}

// The probe, then as many rows as fit the budget at its pace (up to kSampleRows), when the
// table has more than the probe read.
tl::expected<SampleRead, core::Error> sample(Engine& engine, std::string_view table,
                                             std::string_view order,
                                             std::chrono::milliseconds budget) {
    TRY_ASSIGN(const SampleRead probe, timed_read(engine, table, order, kProbeRows));
    if (probe.rows < kProbeRows) {
        return probe;
    }
    const auto per_row = std::max<std::int64_t>(probe.took.count(), 1) / probe.rows;
    const std::int64_t fitting =
        std::chrono::duration_cast<std::chrono::microseconds>(budget).count() /
        std::max<std::int64_t>(per_row, 1);
    const std::int64_t rows = std::min(kSampleRows, fitting);
    if (rows <= probe.rows) {
        return probe;
    }
    return timed_read(engine, table, order, rows);
}

}  // namespace

void calibrate_conversion(Engine& engine, Plan& plan, std::chrono::milliseconds budget) {
    const ConversionPace pace = engine.backend().conversion_pace();
    for (PlanStep& step : plan.steps) {
        if (!step.duration || !step.rows || step.rows->rows == 0) {
            continue;
        }
        SampleRead read;
        // In a look of its own: a table whose columns the sample does not find fails only it,
        // and on PostgreSQL a failed statement ends the transaction it is in.
        const auto sampled = engine.look([&]() -> tl::expected<void, core::Error> {
            TRY_ASSIGN(read, sample(engine, step.table, pace.reading_order, budget));
            return {};
        });
        if (!sampled) {
            step.no_sample = sampled.error().display();
            continue;
        }
        if (read.rows == 0) {
            continue;
        }
        const double seconds = static_cast<double>(step.rows->rows) *
                               static_cast<double>(read.took.count()) / 1e6 /
                               static_cast<double>(read.rows) * pace.sample_ratio;
        step.duration = std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000.0));
        step.sample = read;
    }
}

}  // namespace kelstats::db::migrations
