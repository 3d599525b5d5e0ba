// What the server's copy reads of the old table before its first range: the plan of the
// ranges, from the rows of each time stamp, and the (user name, server id) pairs in the order
// the tool's copy meets them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include <tl/expected.hpp>

#include "db/migrations/history_gov/conversion.hpp"
#include "db/migrations/history_gov/range_plan.hpp"
#include "db/migrations/history_gov/unknown_users.hpp"

namespace kelstats::db::migrations::history_gov {

// The ranges of the tool's pages, from the old table's number of rows of each time stamp: one
// read of the time stamp index instead of one per range.
[[nodiscard]] tl::expected<Ranges, Error> plan_by_time_stamps(Conversion& conversion);

// Each pair of the old table once, in the order the tool's copy meets it, with the time stamp
// of its first row. A NULL name reads as the word, as the tool reads it: such rows are the
// tool's, and the word's own pair is taken once.
struct PairSink {
    std::function<tl::expected<void, Error>(std::string_view username, std::string_view server_id,
                                            const decltype(UnknownPair::first_ts)& first_ts)>
        pair;
    // After each chunk of pairs.
    std::function<tl::expected<void, Error>()> chunk_done = [] {
        return tl::expected<void, Error>{};
    };
};
// Reads the pairs; gives the progress its total, and the ranges: from every row where the
// pairs are read from every row, else from the time stamps.
[[nodiscard]] tl::expected<Ranges, Error> read_pairs(Conversion& conversion, const PairSink& sink);

}  // namespace kelstats::db::migrations::history_gov
