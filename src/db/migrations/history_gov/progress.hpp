// How far a conversion has come: the old rows copied and skipped, and with the old table's
// number of rows, the share done and the time left, for the progress records.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "core/error.hpp"
#include "db/engine/engine.hpp"

namespace kelstats::db::migrations::history_gov {

using core::Error;

class Progress {
  public:
    std::uint64_t copied() const { return copied_; }
    std::uint64_t skipped() const { return skipped_; }
    std::optional<std::uint64_t> total() const { return total_; }

    void add(std::uint64_t copied, std::uint64_t skipped) {
        copied_ += copied;
        skipped_ += skipped;
    }
    // A copy that goes back to reading position `position` (the old rows before it read),
    // having taken back `taken_back` of the rows it had copied: every row before the position
    // that was not copied was skipped.
    void go_back_to(std::uint64_t position, std::uint64_t taken_back);

    // Counts the old table's rows, once, and starts the clock of the time left.
    [[nodiscard]] tl::expected<void, Error> count_total(Engine& engine,
                                                        const std::string& old_table);
    // The same for a count made while reading the old table for something else.
    void set_total(std::uint64_t rows);

    // How long the copy has waited for replicas to catch up so far.
    void set_replica_wait(std::chrono::steady_clock::duration waited) { replica_wait_ = waited; }

    // The progress record: rows copied and skipped, and with the total, the share done and
    // the time left at the rate so far.
    void report() const;

  private:
    std::uint64_t copied_ = 0;
    std::uint64_t skipped_ = 0;
    std::optional<std::uint64_t> total_;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration replica_wait_{0};
};

}  // namespace kelstats::db::migrations::history_gov
