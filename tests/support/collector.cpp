/*
 * Runs a background thread that inserts rows with growing keys at a steady pace and times each
 * insert. The constructor opens the connection and hands it to the thread, which fills in the
 * figures until the stop flag is set. Reading the figures is left until the thread has been
 * joined, so they need no lock.
 */
#include "support/collector.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "db/engine/engine.hpp"

namespace kelstats::test {

namespace {

using Clock = std::chrono::steady_clock;

// Both statements take integer, integer, text, integer in that order, so one value array serves
// either table. The engine supplies the placeholders, whose spelling differs between databases.
std::string insert_sql(const db::Engine& engine, CollectedTable table) {
    const auto p = [&](int n) { return engine.placeholder(n); };
    switch (table) {
        case CollectedTable::History:
            return fmt::format(
                "INSERT INTO kel_stats2_history (id, created, server_id, cpu) VALUES ({}, {}, "
                "{}, {})",
                p(1), p(2), p(3), p(4));
        case CollectedTable::Incident:
            return fmt::format(
                "INSERT INTO kel_stats2_incident (incident_start_time, incident_end_time, "
                "server_id, uid) VALUES ({}, {}, {}, {})",
                p(1), p(2), p(3), p(4));
    }
    return {};
}

}  // namespace

Collector::Collector(const core::Config& config, CollectedTable table,
                     std::chrono::milliseconds interval, std::int64_t first_key)
    : config_(config), table_(table) {
    // Connecting on the caller's thread lets a failure leave the constructor as an exception;
    // thrown inside the thread it would end the program.
    auto engine = db::Engine::connect(config_, {});
    if (!engine) {
        throw std::runtime_error("the collector cannot connect: " + engine.error().display());
    }
    thread_ = std::thread([this, interval, first_key, engine = std::move(*engine)] {
        const std::string sql = insert_sql(*engine, table_);
        // With a 100 ms interval, an insert due at 0 that takes 350 ms makes the next due at 350,
        // then 450: missed turns are not made up.
        Clock::time_point next = Clock::now();
        for (std::int64_t key = first_key; !stopping_.load(); ++key) {
            const db::SqlParam values[] = {db::SqlParam::Int(key), db::SqlParam::Int(key),
                                           db::SqlParam::Text("collector"),
                                           db::SqlParam::Int(key % 100)};
            const Clock::time_point started = Clock::now();
            auto inserted = engine->execute_with_params(sql, values);
            const std::chrono::duration<double> took = Clock::now() - started;
            ++figures_.inserts;
            if (took > figures_.worst) {
                figures_.worst = took;
                figures_.worst_began = started;
            }
            // The counter rises only on failure, and its old value of 0 picks out the first error
            // text.
            if (!inserted && figures_.failures++ == 0) {
                figures_.first_failure = inserted.error().display();
            }
            // The next insert is due an interval after the last one was due; one that waited
            // longer than that is followed at once, as a collector catching up would.
            next = std::max(next + interval, Clock::now());
            // Sleeping at most 20 ms at a time keeps stop() from waiting out a long interval.
            while (!stopping_.load() && Clock::now() < next) {
                std::this_thread::sleep_for(
                    std::min<Clock::duration>(next - Clock::now(), std::chrono::milliseconds(20)));
            }
        }
    });
}

Collector::~Collector() {
    stop();
}

Collector::Figures Collector::stop() {
    // The flag must be set before the join, or the join would never return. A second call finds
    // nothing to join and returns the same figures.
    stopping_.store(true);
    if (thread_.joinable()) {
        thread_.join();
    }
    return figures_;
}

std::string describe(const Collector::Figures& figures) {
    return fmt::format("{} inserts, {} failed{}, the longest {:.3f} s", figures.inserts,
                       figures.failures,
                       figures.first_failure.empty() ? "" : " (" + figures.first_failure + ")",
                       figures.worst.count());
}

}  // namespace kelstats::test
