// The account of one run for the tools that read its output (KELSTATS_LOG_FORMAT=json): what
// it was asked, what it found and did, how long it waited and took, and how it ended, written
// as the run's last record. The steps are told it through the db::RunRecord it lends them.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "cli/cli_error.hpp"
#include "cli/options.hpp"
#include "db/engine/engine.hpp"
#include "db/run_record.hpp"

namespace kelstats::cli {

inline constexpr int OUTCOME_FORMAT_VERSION = 1;

class RunOutcome {
  public:
    using Clock = std::chrono::steady_clock;

    RunOutcome(const Cli& cli, Clock::time_point started) : cli_(cli), started_(started) {}

    db::RunRecord& record() { return record_; }

    void schema_lock_waited(Clock::duration waited) { lock_wait_ = waited; }
    // Reads the revision the run leaves recorded; only when the account is written, so that a
    // run without it sends no statement more than it did. A failure to read leaves it unknown.
    void read_revision_after(db::Engine& engine);

    // The outcome record's fields for a run that yielded `result`.
    std::vector<core::log::Field> fields(const tl::expected<int, CliError>& result) const;

    // Writes the outcome record (in JSON output only).
    void write(const tl::expected<int, CliError>& result) const;

  private:
    bool failed(const tl::expected<int, CliError>& result) const;

    Cli cli_;
    Clock::time_point started_;
    db::RunRecord record_;
    Clock::duration lock_wait_{0};
    bool revision_after_read_ = false;
    std::optional<std::string> revision_after_;
};

// The mode a run's options choose, as the dispatch takes them.
std::string_view mode_name(const Cli& cli);

}  // namespace kelstats::cli
