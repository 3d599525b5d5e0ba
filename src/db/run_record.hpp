// What a run did to its database, told by the steps that did it as they do it: the front end
// keeps one for the run and gives its account at the end. Each step that changes something
// says so here, so that whether a run changed the database is what it did, not a guess.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelstats::db {

class RunRecord {
  public:
    using Duration = std::chrono::steady_clock::duration;

    struct Step {
        std::string action;  // "create_table", "apply_revision", ...
        std::string object;  // what it acted on: a table, an index, a revision
    };

    void step(std::string_view action, std::string_view object) {
        steps_.push_back({std::string(action), std::string(object)});
    }
    // The revision a look or the runner found recorded; the latest look is what the run went
    // on from.
    void revision_found(std::optional<std::string> revision) {
        revision_ = std::move(revision);
        revision_read_ = true;
    }
    void rows(std::uint64_t converted, std::uint64_t skipped) {
        rows_converted_ += converted;
        rows_skipped_ += skipped;
    }
    void waited_for_table(Duration waited) { table_wait_ += waited; }

    const std::vector<Step>& steps() const { return steps_; }
    bool revision_read() const { return revision_read_; }
    const std::optional<std::string>& revision() const { return revision_; }
    std::uint64_t rows_converted() const { return rows_converted_; }
    std::uint64_t rows_skipped() const { return rows_skipped_; }
    Duration table_wait() const { return table_wait_; }

  private:
    std::vector<Step> steps_;
    bool revision_read_ = false;
    std::optional<std::string> revision_;
    std::uint64_t rows_converted_ = 0;
    std::uint64_t rows_skipped_ = 0;
    Duration table_wait_{0};
};

// For the steps, which are given none when nobody keeps the account (tests, benchmarks).
inline void note_step(RunRecord* record, std::string_view action, std::string_view object) {
    if (record != nullptr) {
        record->step(action, object);
    }
}

}  // namespace kelstats::db
