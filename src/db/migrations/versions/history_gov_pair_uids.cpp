#include "db/migrations/versions/history_gov_pair_uids.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/log.hpp"
#include "db/migrations/versions/versions.hpp"
#include "db/sql/value_text.hpp"

namespace kelstats::db::migrations::versions::m_15fed017ca0b_add_uid_column {

namespace {

constexpr int kArgs = 3;  // user name, server id, time stamp
constexpr std::size_t kTaken = std::numeric_limits<std::size_t>::max();

// SQLite's order of storage classes: NULL, numbers, text, blobs.
int class_rank(SqlArg::Kind kind) {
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
    if (std::isnan(real) || real >= kTwoTo63) {
        return -1;
    }
    if (real < -kTwoTo63) {
        return 1;
    }
    const auto truncated = static_cast<std::int64_t>(real);
    if (whole != truncated) {
        return whole < truncated ? -1 : 1;
    }
    const auto back = static_cast<double>(truncated);  // exact: a whole double
    return real == back ? 0 : (real > back ? -1 : 1);
}

// -1, 0 or 1 as SQLite's default (BINARY) ordering places `a` against `b`.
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
            return -compare_whole_real(b.integer, a.real);
        }
        return a.real == b.real ? 0 : (a.real < b.real ? -1 : 1);
    }
    const int bytes = a.text.compare(b.text);  // byte by byte, then the shorter first
    return bytes == 0 ? 0 : (bytes < 0 ? -1 : 1);
}

// An argument kept beyond its call.
struct KeptArg {
    explicit KeptArg(const SqlArg& arg)
        : kind(arg.kind), integer(arg.integer), real(arg.real), bytes(arg.text) {}
    SqlArg view() const {
        SqlArg arg;
        arg.kind = kind;
        arg.integer = integer;
        arg.real = real;
        arg.text = bytes;
        return arg;
    }

    SqlArg::Kind kind;
    std::int64_t integer;
    double real;
    std::string bytes;
};

// Where a row stands in a first attempt's reading order: by time stamp, user name, server id.
struct Position {
    std::int64_t ts;
    KeptArg username, server_id;
};

bool reads_before(std::int64_t ts, const SqlArg& username, const SqlArg& server_id,
                  const Position& other) {
    if (ts != other.ts) {
        return ts < other.ts;
    }
    if (const int by_name = sqlite_order(username, other.username.view()); by_name != 0) {
        return by_name < 0;
    }
    return sqlite_order(server_id, other.server_id.view()) < 0;
}

}  // namespace

struct PairUids::State {
    explicit State(Copier& c) : copier(c) {}

    // The uid of the row's pair, or NULL. The pair is the tool's, which reads a name that is
    // not a text as the tool's row path reads it (a NULL or a blob as the word "NULL"), so
    // that the rows the server leaves to the tool are met, and their users looked up, too.
    SqlFunctionResult call(std::span<const SqlArg> args) {
        if (args.size() != kArgs) {
            return std::nullopt;
        }
        const std::string_view username = as_text(args[0], username_text);
        const std::string_view server_id = as_text(args[1], server_id_text);
        // A statement asks twice per row, and rows of one pair often follow each other.
        if (!has_last || username != last_username || server_id != last_server_id) {
            auto uid = copier.uid_quietly(username, server_id);
            if (!uid) {
                std::string text = uid.error().display();
                failure = std::move(uid.error());
                return tl::unexpected(std::move(text));
            }
            last_username.assign(username);
            last_server_id.assign(server_id);
            last_uid = *uid;
            has_last = true;
        }
        if (last_uid > 0) {
            return last_uid;
        }
        if (args[2].kind == SqlArg::Kind::Integer) {
            met_without_uid(username, server_id, args[2].integer, args[0], args[1]);
        }
        return std::nullopt;
    }

    // The name as the tool's row path reads it.
    static std::string_view as_text(const SqlArg& arg, std::string& buffer) {
        switch (arg.kind) {
            case SqlArg::Kind::Text:
                return arg.text;
            case SqlArg::Kind::Integer:
                buffer = std::to_string(arg.integer);
                return buffer;
            case SqlArg::Kind::Real:
                buffer = float_text(arg.real);
                return buffer;
            default:
                return NULL_TEXT;
        }
    }

    // Keeps the position of the pair's first row among the rows met, until it is taken.
    void met_without_uid(std::string_view username, std::string_view server_id, std::int64_t ts,
                         const SqlArg& stored_username, const SqlArg& stored_server_id) {
        auto [it, added] = unknown.try_emplace(key_of(username, server_id), met.size());
        if (added) {
            met.push_back({UnknownPair{std::string(username), std::string(server_id), ts},
                           Position{ts, KeptArg(stored_username), KeptArg(stored_server_id)}});
        } else if (it->second != kTaken) {
            Met& pair = met[it->second];
            if (reads_before(ts, stored_username, stored_server_id, pair.first)) {
                pair.first = Position{ts, KeptArg(stored_username), KeptArg(stored_server_id)};
                pair.pair.first_ts = ts;
            }
        }
    }

    // The pair's key in `unknown`: no two pairs share one.
    const std::string& key_of(std::string_view username, std::string_view server_id) {
        key.assign(std::to_string(username.size())).append(1, ':');
        return key.append(username).append(server_id);
    }

    struct Met {
        UnknownPair pair;
        Position first;
    };

    Copier& copier;
    bool has_last = false;
    std::string last_username, last_server_id;
    std::int64_t last_uid = -1;
    std::string username_text, server_id_text;
    // Each pair without a uid met so far: its place in `met`, or kTaken once handed over.
    std::unordered_map<std::string, std::size_t> unknown;
    std::vector<Met> met;
    std::optional<Error> failure;
    std::string key;
};

PairUids::PairUids(Engine& engine, std::shared_ptr<State> state)
    : engine_(engine), state_(std::move(state)) {}

tl::expected<std::unique_ptr<PairUids>, Error> PairUids::define(Engine& engine, Copier& copier) {
    if (engine.kind() != DbKind::Sqlite) {
        return nullptr;
    }
    auto state = std::make_shared<State>(copier);
    auto defined =
        engine.define_function(kPairUidFunction, kArgs,
                               [state](std::span<const SqlArg> args) { return state->call(args); });
    if (!defined) {
        return tl::unexpected(defined.error());
    }
    return std::unique_ptr<PairUids>(new PairUids(engine, std::move(state)));
}

PairUids::~PairUids() {
    if (auto dropped = engine_.drop_function(kPairUidFunction, kArgs); !dropped) {
        core::log::debug(LOG_TARGET, "the uid function stays defined",
                         {core::log::value("error", dropped.error().display())});
    }
}

std::vector<UnknownPair> PairUids::take_unknown() {
    std::vector<State::Met> taken = std::move(state_->met);
    state_->met.clear();
    for (const State::Met& met : taken) {
        state_->unknown[state_->key_of(met.pair.username, met.pair.server_id)] = kTaken;
    }
    std::sort(taken.begin(), taken.end(), [](const State::Met& a, const State::Met& b) {
        return reads_before(a.first.ts, a.first.username.view(), a.first.server_id.view(), b.first);
    });
    std::vector<UnknownPair> pairs;
    pairs.reserve(taken.size());
    for (State::Met& met : taken) {
        pairs.push_back(std::move(met.pair));
    }
    return pairs;
}

std::optional<Error> PairUids::take_failure() {
    return std::exchange(state_->failure, std::nullopt);
}

}  // namespace kelstats::db::migrations::versions::m_15fed017ca0b_add_uid_column
