// One of the service's collectors, as the tool meets it on a database in service: a thread
// with a connection of its own that inserts a row every interval and times each insert. On
// SQLite its connection waits up to 5 s for a lock, as the service's programs do; an insert
// that fails is a row the service lost.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "core/config.hpp"

namespace kelstats::test {

// The tables a collector writes, with a row of each that never repeats a key.
enum class CollectedTable { History, Incident };

class Collector {
  public:
    struct Figures {
        std::size_t inserts = 0;
        std::size_t failures = 0;
        std::chrono::duration<double> worst{0};  // the longest insert, failed ones included
        std::chrono::steady_clock::time_point worst_began;
        std::string first_failure;
    };

    // Connects at once (throwing std::runtime_error when it cannot), then inserts until
    // stopped. `first_key` sets apart the keys of several collectors on one table.
    Collector(const core::Config& config, CollectedTable table,
              std::chrono::milliseconds interval = std::chrono::milliseconds(100),
              std::int64_t first_key = 1);
    Collector(const Collector&) = delete;
    Collector& operator=(const Collector&) = delete;
    ~Collector();

    // Ends the inserts (the one under way finishes) and gives the figures.
    Figures stop();

  private:
    const core::Config config_;
    const CollectedTable table_;
    std::atomic<bool> stopping_{false};
    Figures figures_;  // the thread's until it is joined
    std::thread thread_;
};

std::string describe(const Collector::Figures& figures);

}  // namespace kelstats::test
