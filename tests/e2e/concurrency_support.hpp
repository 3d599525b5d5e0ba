// What the fleet races share, on single servers and on clusters: the runs let go at once,
// and the checks of the database each round leaves.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "e2e/fault_support.hpp"
#include "e2e/old_database.hpp"
#include "e2e/sandbox.hpp"

namespace kelstats::test {

inline constexpr int kRaceRuns = 12;
inline constexpr int kRaceRounds = 3;
inline constexpr OldDatabase kRaceOldDatabase{20000, 5};

// Runs the tool with `args` and `opts` in every sandbox, all let go through one gate at the
// same moment. Each run is given ten minutes by default: the last of a herd waits for all the
// runs before it.
std::vector<RunResult> run_at_once(const std::vector<Sandbox>& fleet,
                                   const std::vector<std::string>& args = {},
                                   const RunOptions& opts = {.timeout = std::chrono::seconds(600)});

// What the rounds saw, printed at the end for the record.
struct RaceTally {
    int rounds = 0;
    int runs = 0;
    int waited = 0;  // runs that said they waited for another
    std::chrono::milliseconds longest_round{0};
    std::string waiting_example;  // the output of one run that waited, for the record

    void print(std::string_view where, bool old) const;
};

// Checks the database that `query` reads (one line per row, tab-separated): every table of
// the catalogue and no other (nothing left set aside; a Galera lease table aside), one row at
// the head revision, every composite index, and with `old`, each governor row of that old
// database converted exactly once.
void expect_whole_database(core::DbKind kind, const std::optional<OldDatabase>& old,
                           const std::function<std::string(std::string_view)>& query);

// Checks one round's runs and the database they left (read with `query`, one line per row,
// tab-separated), and `validator`'s --validate of it; adds to `tally`.
void check_race_round(core::DbKind kind, int round, bool old, const std::vector<RunResult>& runs,
                      std::chrono::milliseconds took, const Sandbox& validator,
                      const std::function<std::string(std::string_view)>& query, RaceTally& tally);

}  // namespace kelstats::test
