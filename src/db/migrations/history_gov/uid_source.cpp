/*
 * Gives the server's SQL the uid of each old row's user name and server id, in one of two ways
 * that choose_uids picks by dialect. UidTable looks the pairs up beforehand and stores those with
 * a uid in a table to join; UidFunction lets SQL call back into the tool for each row. Either way
 * choose_uids also returns the ranges to copy by. Pairs without a uid are collected quietly when
 * warnings go range by range, and tell_met passes them to Users once a range is done.
 */
#include "db/migrations/history_gov/uid_source.hpp"

#include <fmt/format.h>

#include <span>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/try.hpp"
#include "db/engine/run_statement.hpp"
#include "db/migrations/catalogue.hpp"
#include "db/migrations/history_gov/old_rows.hpp"
#include "db/migrations/history_gov/tables.hpp"
#include "db/sql/value_text.hpp"

namespace kelstats::db::migrations::history_gov {

namespace {

// The order in which fill() pushes each row's three values; change both together.
constexpr std::string_view kUidsColumns[] = {"username", "server_id", "uid"};

// On SQLite: `kelstats_pair_uid(username, server_id, ts)`.
constexpr std::string_view kPairUidFunction = "kelstats_pair_uid";
// SQLite knows a function by its name and argument count, so defining and dropping it must use the
// same number.
constexpr int kArgs = 3;

}  // namespace

// --- The uid table ---------------------------------------------------------------------------

tl::expected<Ranges, Error> UidTable::fill(Warnings warnings) {
    // A table left by an earlier run is dropped first, as CREATE TABLE would fail on it. Then
    // read_pairs drives the two callbacks below: one gathers rows, the other inserts them.
    Engine& engine = conversion_.engine;
    const std::string_view text = conversion_.dialect.uid_table_text();
    for (const std::string& sql :
         {fmt::format("DROP TABLE IF EXISTS {}", kUids),
          fmt::format("CREATE TABLE {0} (username {1} NOT NULL, server_id {1} NOT NULL, uid "
                      "BIGINT NOT NULL, PRIMARY KEY (username, server_id)){2}",
                      kUids, text, table_options(engine.kind()))}) {
        TRY(run(engine, sql));
    }
    std::vector<SqlParam> values;
    PairSink sink;
    sink.pair = [&](std::string_view username, std::string_view server_id,
                    const decltype(UnknownPair::first_ts)& first_ts) -> tl::expected<void, Error> {
        Users& users = conversion_.users;
        // uid_of warns of an unknown user at once; uid_quietly leaves that to tell_met, for which
        // the pair is kept in pending_.
        TRY_ASSIGN(const std::int64_t uid, warnings == Warnings::AtOnce
                                               ? users.uid_of(username, server_id)
                                               : users.uid_quietly(username, server_id));
        // Zero and negative uids mean no uid: the pair gets no row here, so an inner join drops
        // its old rows and a left join shows them with a NULL uid.
        if (uid <= 0) {
            if (warnings == Warnings::RangeByRange) {
                pending_.add(UnknownPair{std::string(username), std::string(server_id), first_ts});
            }
            return {};
        }
        values.push_back(SqlParam::Text(std::string(username)));
        values.push_back(SqlParam::Text(std::string(server_id)));
        values.push_back(SqlParam::Int(uid));
        return {};
    };
    sink.chunk_done = [&]() -> tl::expected<void, Error> {
        if (values.empty()) {
            return {};
        }
        auto inserted = engine.insert_rows(kUids, kUidsColumns, values);
        values.clear();
        return inserted.map([](std::uint64_t) {});
    };
    auto ranges = read_pairs(conversion_, sink);
    if (!ranges) {
        return ranges;
    }
    // Inserts pairs still waiting after the last chunk; with none waiting it does nothing.
    TRY(sink.chunk_done());
    return ranges;
}

// `also` goes into the ON clause, not a WHERE, so in a left join an old row that fails it stays,
// with NULL for the columns of p. An empty `also` leaves out the AND.
std::string UidTable::join(Join join, std::string_view also) const {
    return fmt::format(" {} {} p ON {}{}{}", join == Join::Inner ? "JOIN" : "LEFT JOIN", kUids,
                       also, also.empty() ? "" : " AND ", conversion_.dialect.pair_match());
}

// Has something to tell only after a RangeByRange fill; an AtOnce fill adds nothing to pending_,
// having warned already.
void UidTable::tell_met(Users& users, std::optional<std::int64_t> upper) {
    for (const UnknownPair& pair : pending_.take_met_by(upper)) {
        users.tell_unknown(pair.username, pair.server_id);
    }
}

tl::expected<void, Error> UidTable::done() {
    return drop_uid_table(conversion_.engine);
}

tl::expected<void, Error> drop_uid_table(Engine& engine) {
    return run(engine, fmt::format("DROP TABLE IF EXISTS {}", kUids));
}

// --- The uid function ------------------------------------------------------------------------

struct UidFunction::State {
    explicit State(Users& u) : users(u) {}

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
            auto uid = users.uid_quietly(username, server_id);
            if (!uid) {
                // The text is made before the error is moved from. The statement fails with this
                // text alone, while the full Error waits in `failure` for take_failure().
                std::string text = uid.error().display();
                failure = std::move(uid.error());
                return tl::unexpected(std::move(text));
            }
            // Remembered only after a look-up that succeeded, but with or without a uid, so a run
            // of rows of one unknown user asks Users once.
            last_username.assign(username);
            last_server_id.assign(server_id);
            last_uid = *uid;
            has_last = true;
        }
        if (last_uid > 0) {
            return last_uid;
        }
        // Runs for remembered pairs too, so each row without a uid is noted with its own time
        // stamp; a row whose time stamp is not an integer is not noted.
        if (args[2].kind == SqlArg::Kind::Integer) {
            unknown.met(username, server_id, args[2].integer, args[0], args[1]);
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

    Users& users;
    // Needed because the remembered names start empty: a first pair of two empty names would
    // otherwise match them and get -1 without a look-up.
    bool has_last = false;
    std::string last_username, last_server_id;
    std::int64_t last_uid = -1;
    // One buffer per name, since as_text returns views into them: with a shared one, the integers
    // 12 and 7 would both read as 7.
    std::string username_text, server_id_text;
    MetUnknown unknown;
    std::optional<Error> failure;
};

UidFunction::UidFunction(Engine& engine, std::shared_ptr<State> state)
    : engine_(engine), state_(std::move(state)) {}

tl::expected<std::unique_ptr<UidFunction>, Error> UidFunction::define(Conversion& conversion) {
    // Held by both the registered callback and the UidFunction, so it outlives whichever goes
    // first. It refers to conversion.users, which must outlive them both.
    auto state = std::make_shared<State>(conversion.users);
    TRY(conversion.engine.define_function(
        kPairUidFunction, kArgs,
        [state](std::span<const SqlArg> args) { return state->call(args); }));
    return std::unique_ptr<UidFunction>(new UidFunction(conversion.engine, std::move(state)));
}

UidFunction::~UidFunction() {
    // A destructor cannot return the error, so a failed drop is only logged.
    if (auto dropped = engine_.drop_function(kPairUidFunction, kArgs); !dropped) {
        core::log::debug(LOG_TARGET, "the uid function stays defined",
                         {core::log::value("error", dropped.error().display())});
    }
}

std::string UidFunction::uid() const {
    return fmt::format("{}(o.username, o.server_id, o.ts)", kPairUidFunction);
}

void UidFunction::tell_met(Users& users, std::optional<std::int64_t> upper) {
    static_cast<void>(upper);  // the statements met them in the ranges done
    for (const UnknownPair& pair : state_->unknown.take()) {
        users.tell_unknown(pair.username, pair.server_id);
    }
}

// Empties the slot, so that one failure is not handed out again after a later statement.
std::optional<Error> UidFunction::take_failure() {
    return std::exchange(state_->failure, std::nullopt);
}

// --- The choice -----------------------------------------------------------------------------

tl::expected<UidPlan, Error> choose_uids(Conversion& conversion, UidTable::Warnings warnings) {
    if (!conversion.dialect.uids_by_function()) {
        auto table = std::make_unique<UidTable>(conversion);
        TRY_ASSIGN(Ranges ranges, table->fill(warnings));
        // The last field says whether warnings are still to come through tell_met; an AtOnce fill
        // has already given them.
        return UidPlan{std::move(table), std::move(ranges),
                       warnings == UidTable::Warnings::RangeByRange};
    }
    TRY_ASSIGN(std::unique_ptr<UidFunction> function, UidFunction::define(conversion));
    TRY_ASSIGN(Ranges ranges, plan_by_time_stamps(conversion));
    conversion.progress.set_total(ranges.all);
    if (warnings == UidTable::Warnings::RangeByRange || ranges.whole) {
        return UidPlan{std::move(function), std::move(ranges), true};
    }
    // Any rising bounds split the whole-number time stamps into ranges; those of the tool's
    // pages come with the pairs at no further read.
    PairSink tell_now;
    // Called for the warning alone: the uid is thrown away, but a failed look-up still stops the
    // read.
    tell_now.pair = [&](std::string_view username, std::string_view server_id,
                        const decltype(UnknownPair::first_ts)&) {
        return conversion.users.uid_of(username, server_id).map([](std::int64_t) {});
    };
    TRY_ASSIGN(Ranges by_pairs, read_pairs(conversion, tell_now));
    return UidPlan{std::move(function), std::move(by_pairs), false};
}

}  // namespace kelstats::db::migrations::history_gov
