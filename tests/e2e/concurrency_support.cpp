/*
 * Lets a fleet of runs go at once and checks what their race leaves behind. run_at_once collects
 * the results, and check_race_round goes through each run's status and output, then passes the
 * caller's query function to expect_whole_database, so the same checks serve different servers.
 * The checks are non-fatal expectations, so a round that fails some is still added to the tally
 * that print reports.
 */
#include "e2e/concurrency_support.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <future>
#include <latch>

#include "db/migrations/catalogue.hpp"
#include "support/schema_queries.hpp"

namespace kelstats::test {

namespace {

constexpr std::string_view kHead = "54d3ae3043dd";
constexpr std::string_view kAllTables =
    "alembic_version\nkel_stats2_bursting_events\nkel_stats2_history\n"
    "kel_stats2_history_gov\nkel_stats2_history_x60\nkel_stats2_incident\n"
    "kel_stats2_servers\nkel_stats2_user\n";
// The cluster lease's own table, beside the catalogue on a Galera cluster.
constexpr std::string_view kLeaseTable = "kel_create_db_lock\n";

bool says(const RunResult& r, std::string_view text) {
    return r.out.find(text) != std::string::npos;
}

}  // namespace

std::vector<RunResult> run_at_once(const std::vector<Sandbox>& fleet,
                                   const std::vector<std::string>& args, const RunOptions& opts) {
    // One count for each run and one for the caller: twelve sandboxes make thirteen, so no run
    // starts before every thread has arrived.
    std::latch gate(static_cast<std::ptrdiff_t>(fleet.size()) + 1);
    std::vector<std::future<RunResult>> running;
    for (const Sandbox& s : fleet) {
        // std::launch::async is required: a deferred task would not start before get(), and the
        // caller would wait at the gate forever. The captured references stay valid because every
        // future is collected before the function returns.
        running.push_back(std::async(std::launch::async, [&gate, &s, &args, &opts] {
            gate.arrive_and_wait();
            return s.run(args, opts);
        }));
    }
    gate.arrive_and_wait();
    std::vector<RunResult> results;
    for (auto& r : running) {
        results.push_back(r.get());
    }
    return results;
}

void RaceTally::print(std::string_view where, bool old) const {
    // The floor of 1 avoids dividing by zero when no round was counted; 36 runs in 3 rounds print
    // as 12.
    fmt::print(
        "{} {} database: {} rounds of {} runs, all checked; {} runs waited for another; "
        "longest round {} ms\n",
        where, old ? "old" : "new", rounds, runs / std::max(rounds, 1), waited,
        longest_round.count());
    if (!waiting_example.empty()) {
        fmt::print("a run that waited:\n{}", waiting_example);
    }
}

void expect_whole_database(core::DbKind kind, const std::optional<OldDatabase>& old,
                           const std::function<std::string(std::string_view)>& query) {
    std::string tables = query(tables_sql(kind));
    if (const std::size_t lease = tables.find(kLeaseTable); lease != std::string::npos) {
        tables.erase(lease, kLeaseTable.size());
    }
    EXPECT_EQ(tables, kAllTables);
    EXPECT_EQ(query("SELECT version_num FROM alembic_version;"), fmt::format("{}\n", kHead));
    const std::string indexes = query(indexes_sql(kind));
    // The newline added to the name keeps a longer index name that merely begins with it from
    // matching.
    for (const db::migrations::CompositeIndexDef& index : db::migrations::COMPOSITE_INDEXES) {
        EXPECT_NE(indexes.find(index.name() + "\n"), std::string::npos) << index.name();
    }
    if (old) {
        const std::int64_t copyable = old->copyable();
        // A lost row lowers the first count; a row copied twice lifts it above the count of
        // distinct ts.
        EXPECT_EQ(query("SELECT COUNT(*), COUNT(DISTINCT ts) FROM kel_stats2_history_gov;"),
                  fmt::format("{}\t{}\n", copyable, copyable));
    }
}

void check_race_round(core::DbKind kind, int round, bool old, const std::vector<RunResult>& runs,
                      std::chrono::milliseconds took, const Sandbox& validator,
                      const std::function<std::string(std::string_view)>& query, RaceTally& tally) {
    SCOPED_TRACE(fmt::format("round {}", round));
    int converted_by = 0;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const RunResult& r = runs[i];
        EXPECT_EQ(r.status, 0) << "run " << i << ":\n" << r.out << r.err;
        EXPECT_TRUE(says(r, "Database setup complete.")) << "run " << i << ":\n" << r.out;
        converted_by += says(r, "history_gov migration (15fed017ca0b) complete") ? 1 : 0;
        if (says(r, "Waiting for another run of kel-create-db")) {
            ++tally.waited;
            // The first fitting output is kept; on an old database it must also show a run that
            // was still waiting.
            if (tally.waiting_example.empty() && (!old || says(r, "Still waiting"))) {
                tally.waiting_example = r.out;
            }
        }
    }
    // However many runs race, exactly one may report converting an old database, and none a new
    // one.
    EXPECT_EQ(converted_by, old ? 1 : 0) << "runs that converted the governor history";

    expect_whole_database(kind, old ? std::optional(kRaceOldDatabase) : std::nullopt, query);
    const RunResult valid = validator.run({"--validate"});
    EXPECT_EQ(valid.status, 0) << valid.out << valid.err;

    ++tally.rounds;
    tally.runs += static_cast<int>(runs.size());
    tally.longest_round = std::max(tally.longest_round, took);
}

}  // namespace kelstats::test
