/*
 * Keeps the users without a uid and releases them in the order in which the tool's copy would
 * first meet their rows. PendingWarnings relies on pairs being added in that order and hands them
 * over up to a bound. MetUnknown accepts rows in any order, keeps the earliest of each pair and
 * sorts when the pairs are taken, by time stamp and then by the stored names under sqlite_order.
 */
#include "db/migrations/history_gov/unknown_users.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "db/migrations/history_gov/users.hpp"

namespace kelstats::db::migrations::history_gov {

namespace {

// SQLite's order of storage classes: NULL, numbers, text, blobs.
int class_rank(SqlArg::Kind kind) {
    // Whole and real numbers share a rank, so they are then compared by value.
    switch (kind) {
        case SqlArg::Kind::Null:
            return 0;
        case SqlArg::Kind::Integer:
        case SqlArg::Kind::Real:
            return 1;
        case SqlArg::Kind::Text:
            return 2;
        case SqlArg::Kind::Blob:
            return 3;
    }
    return 0;
}

// A whole number against a double, exactly (a conversion either way may round).
int compare_whole_real(std::int64_t whole, double real) {
    constexpr double kTwoTo63 = 9223372036854775808.0;
    // An int64 ends at 2^63 - 1, so a real from 2^63 on is greater than every whole number, and
    // casting it would be undefined. NaN is placed there too.
    if (std::isnan(real) || real >= kTwoTo63) {
        return -1;
    }
    if (real < -kTwoTo63) {
        return 1;
    }
    // The cast drops the fraction: 3 against 3.5 ties at 3, then 3.5 > 3.0 gives -1, while -3
    // against -3.5 gives 1. Comparing as integers also tells 9007199254740993 from
    // 9007199254740992.0, which a cast to double would make equal.
    const auto truncated = static_cast<std::int64_t>(real);
    if (whole != truncated) {
        return whole < truncated ? -1 : 1;
    }
    const auto back = static_cast<double>(truncated);  // exact: a whole double
    return real == back ? 0 : (real > back ? -1 : 1);
}

}  // namespace

bool met_by(const UnknownPair& pair, std::optional<std::int64_t> upper) {
    if (const auto* whole = std::get_if<std::int64_t>(&pair.first_ts)) {
        return !upper || *whole <= *upper;
    }
    if (const auto* real = std::get_if<double>(&pair.first_ts)) {
        return !upper || *real <= static_cast<double>(*upper);
    }
    // A first time stamp that is not a number is met by no bound, even when `upper` is missing.
    return false;
}

std::vector<UnknownPair> PendingWarnings::take_met_by(std::optional<std::int64_t> upper) {
    std::vector<UnknownPair> taken;
    // Stops at the first pair beyond `upper` and resumes there next time: first rows at 10, 20 and
    // 30 with a bound of 20 give two pairs, and a bound of 30 then gives the third.
    for (; taken_ < pairs_.size() && met_by(pairs_[taken_], upper); ++taken_) {
        taken.push_back(pairs_[taken_]);
    }
    return taken;
}

int sqlite_order(const SqlArg& a, const SqlArg& b) {
    const int ra = class_rank(a.kind);
    const int rb = class_rank(b.kind);
    if (ra != rb) {
        return ra < rb ? -1 : 1;
    }
    if (ra == 0) {
        return 0;
    }
    if (ra == 1) {
        const bool a_whole = a.kind == SqlArg::Kind::Integer;
        const bool b_whole = b.kind == SqlArg::Kind::Integer;
        if (a_whole && b_whole) {
            return a.integer == b.integer ? 0 : (a.integer < b.integer ? -1 : 1);
        }
        if (a_whole) {
            return compare_whole_real(a.integer, b.real);
        }
        if (b_whole) {
            // The helper takes the whole number first, so the result is negated for the swapped
            // order.
            return -compare_whole_real(b.integer, a.real);
        }
        return a.real == b.real ? 0 : (a.real < b.real ? -1 : 1);
    }
    const int bytes = a.text.compare(b.text);  // byte by byte, then the shorter first
    return bytes == 0 ? 0 : (bytes < 0 ? -1 : 1);
}

SqlArg MetUnknown::KeptArg::view() const {
    SqlArg arg;
    arg.kind = kind;
    arg.integer = integer;
    arg.real = real;
    arg.text = bytes;
    return arg;
}

bool MetUnknown::reads_before(std::int64_t ts, const SqlArg& username, const SqlArg& server_id,
                              const Position& other) {
    if (ts != other.ts) {
        return ts < other.ts;
    }
    if (const int by_name = sqlite_order(username, other.username.view()); by_name != 0) {
        return by_name < 0;
    }
    return sqlite_order(server_id, other.server_id.view()) < 0;
}

void MetUnknown::met(std::string_view username, std::string_view server_id, std::int64_t ts,
                     const SqlArg& stored_username, const SqlArg& stored_server_id) {
    // The size of `met_` is the place a new pair is about to take, so the push must follow
    // directly. A known pair keeps the place it has.
    auto [it, added] = places_.try_emplace(pair_key(key_, username, server_id), met_.size());
    if (added) {
        met_.push_back({UnknownPair{std::string(username), std::string(server_id), ts},
                        Position{ts, KeptArg(stored_username), KeptArg(stored_server_id)}});
    } else if (it->second != kTaken) {
        Met& pair = met_[it->second];
        // Rows at 30, 10 and 20 leave the pair at 10. The position and `first_ts` change together,
        // as the sort uses one and the caller gets the other.
        if (reads_before(ts, stored_username, stored_server_id, pair.first)) {
            pair.first = Position{ts, KeptArg(stored_username), KeptArg(stored_server_id)};
            pair.pair.first_ts = ts;
        }
    }
}

std::vector<UnknownPair> MetUnknown::take() {
    std::vector<Met> taken = std::move(met_);
    // A moved-from vector has no promised content; clearing it makes new places count from 0
    // again.
    met_.clear();
    for (const Met& met : taken) {
        // The old places no longer point into `met_`. The mark keeps later rows of the pair from
        // using them or bringing the pair back.
        places_[pair_key(key_, met.pair.username, met.pair.server_id)] = kTaken;
    }
    std::sort(taken.begin(), taken.end(), [](const Met& a, const Met& b) {
        return reads_before(a.first.ts, a.first.username.view(), a.first.server_id.view(), b.first);
    });
    std::vector<UnknownPair> pairs;
    pairs.reserve(taken.size());
    for (Met& met : taken) {
        pairs.push_back(std::move(met.pair));
    }
    return pairs;
}

}  // namespace kelstats::db::migrations::history_gov
