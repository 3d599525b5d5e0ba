// The order of the WARNs of users without a uid. The tool's own copy writes each when it first
// meets the user's rows, in reading order (time stamp, user name, server id); a copy done by
// the server finds those users otherwise (all at once before, or as its statements meet
// them), and replays their WARNs in the tool's order, range by range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "db/sql/sql_function.hpp"

namespace kelstats::db::migrations::history_gov {

// A pair without a uid, and the time stamp of its first row when that is a number.
struct UnknownPair {
    std::string username, server_id;
    std::variant<std::monostate, std::int64_t, double> first_ts;
};

// Whether the pair's first row lies at or before time stamp `upper` (anywhere, without one):
// a NULL or a text lies after every range.
bool met_by(const UnknownPair& pair, std::optional<std::int64_t> upper);

// Pairs found before the copy, in the tool's order, handed over as the ranges that hold their
// first rows are done.
class PendingWarnings {
  public:
    void add(UnknownPair pair) { pairs_.push_back(std::move(pair)); }
    // The pairs not handed over yet whose first row lies at or before `upper`, in order.
    std::vector<UnknownPair> take_met_by(std::optional<std::int64_t> upper);

  private:
    std::vector<UnknownPair> pairs_;
    std::size_t taken_ = 0;
};

// -1, 0 or 1 as SQLite's default (BINARY) ordering places `a` against `b`: NULL, numbers
// (whole and real compared exactly), text byte by byte, blobs.
int sqlite_order(const SqlArg& a, const SqlArg& b);

// Pairs that the server's statements met row by row, in whatever order it read them, each
// with the first row met: handed over in the tool's order, by that row's time stamp, then user
// name and server id as SQLite orders the stored values. A pair is handed over once.
class MetUnknown {
  public:
    // A row of the pair (`username`, `server_id`, as the tool reads them) at time stamp `ts`,
    // whose stored user name and server id are `stored_username` and `stored_server_id`.
    void met(std::string_view username, std::string_view server_id, std::int64_t ts,
             const SqlArg& stored_username, const SqlArg& stored_server_id);
    // The pairs met since the last call and never handed over before.
    std::vector<UnknownPair> take();

  private:
    // An argument kept beyond its call.
    struct KeptArg {
        explicit KeptArg(const SqlArg& arg)
            : kind(arg.kind), integer(arg.integer), real(arg.real), bytes(arg.text) {}
        SqlArg view() const;

        SqlArg::Kind kind;
        std::int64_t integer;
        double real;
        std::string bytes;
    };
    // Where a row stands in the tool's reading order.
    struct Position {
        std::int64_t ts;
        KeptArg username, server_id;
    };
    struct Met {
        UnknownPair pair;
        Position first;
    };
    static bool reads_before(std::int64_t ts, const SqlArg& username, const SqlArg& server_id,
                             const Position& other);

    // Each pair met so far, by its pair_key: its place in `met_`, or kTaken once handed over.
    static constexpr std::size_t kTaken = static_cast<std::size_t>(-1);
    std::unordered_map<std::string, std::size_t> places_;
    std::vector<Met> met_;
    std::string key_;
};

}  // namespace kelstats::db::migrations::history_gov
