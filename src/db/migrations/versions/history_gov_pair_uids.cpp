#include "db/migrations/versions/history_gov_pair_uids.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "core/log.hpp"
#include "db/migrations/versions/versions.hpp"

namespace kelstats::db::migrations::versions::m_15fed017ca0b_add_uid_column {

namespace {

constexpr int kArgs = 3;  // user name, server id, time stamp
constexpr std::size_t kTaken = std::numeric_limits<std::size_t>::max();

}  // namespace

struct PairUids::State {
    explicit State(Copier& c) : copier(c) {}

    // The uid of the row's pair, or NULL; NULL too for a row whose names are not texts, which
    // the server does not convert.
    SqlFunctionResult call(std::span<const SqlArg> args) {
        if (args.size() != kArgs || args[0].kind != SqlArg::Kind::Text ||
            args[1].kind != SqlArg::Kind::Text) {
            return std::nullopt;
        }
        const std::string_view username = args[0].text;
        const std::string_view server_id = args[1].text;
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
            met_without_uid(username, server_id, args[2].integer);
        }
        return std::nullopt;
    }

    // Keeps the pair's least time stamp among the rows met, until it is taken.
    void met_without_uid(std::string_view username, std::string_view server_id, std::int64_t ts) {
        key.assign(std::to_string(username.size())).append(1, ':');
        key.append(username).append(server_id);
        auto [it, added] = unknown.try_emplace(key, met.size());
        if (added) {
            met.push_back(UnknownPair{std::string(username), std::string(server_id), ts});
        } else if (it->second != kTaken) {
            auto& first = std::get<std::int64_t>(met[it->second].first_ts);
            first = std::min(first, ts);
        }
    }

    Copier& copier;
    bool has_last = false;
    std::string last_username, last_server_id;
    std::int64_t last_uid = -1;
    // Each pair without a uid met so far: its place in `met`, or kTaken once handed over.
    std::unordered_map<std::string, std::size_t> unknown;
    std::vector<UnknownPair> met;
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
    std::vector<UnknownPair> taken = std::move(state_->met);
    state_->met.clear();
    for (const UnknownPair& pair : taken) {
        state_->key.assign(std::to_string(pair.username.size())).append(1, ':');
        state_->key.append(pair.username).append(pair.server_id);
        state_->unknown[state_->key] = kTaken;
    }
    // Names compare byte by byte, as the old table's reading order compares them.
    std::sort(taken.begin(), taken.end(), [](const UnknownPair& a, const UnknownPair& b) {
        return std::tie(std::get<std::int64_t>(a.first_ts), a.username, a.server_id) <
               std::tie(std::get<std::int64_t>(b.first_ts), b.username, b.server_id);
    });
    return taken;
}

std::optional<Error> PairUids::take_failure() {
    return std::exchange(state_->failure, std::nullopt);
}

}  // namespace kelstats::db::migrations::versions::m_15fed017ca0b_add_uid_column
