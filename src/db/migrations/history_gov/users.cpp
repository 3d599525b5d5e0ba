/*
 * Answers uid questions from one cache shared by the warning and the quiet callers, which both go
 * through `look_up`. The first question about a pair reaches the database and stores its uid, or
 * -1 with a warning still owed. `uid_quietly` leaves that warning owed; `uid_of`, called directly
 * or through `tell_unknown`, writes it and clears the mark.
 */
#include "db/migrations/history_gov/users.hpp"

#include <utility>

#include "core/log.hpp"
#include "core/try.hpp"
#include "db/migrations/history_gov/tables.hpp"

namespace kelstats::db::migrations::history_gov {

namespace log = core::log;

const std::string& pair_key(std::string& key, std::string_view username,
                            std::string_view server_id) {
    // The length shows where the name stops: (`ab`, `c`) gives `2:abc`, while (`a`, `bc`) gives
    // `1:abc`.
    key.assign(std::to_string(username.size())).append(1, ':');
    return key.append(username).append(server_id);
}

tl::expected<std::int64_t, Error> Users::uid_of(std::string_view username,
                                                std::string_view server_id) {
    TRY_ASSIGN(Known* const known, look_up(username, server_id));
    if (known->warn_pending) {
        known->warn_pending = false;
        log::warn(LOG_TARGET, "Can't obtain uid for user during history_gov migration",
                  {log::display("username", username), log::display("server_id", server_id)});
    }
    return known->uid;
}

tl::expected<std::int64_t, Error> Users::uid_quietly(std::string_view username,
                                                     std::string_view server_id) {
    TRY_ASSIGN(const Known* const known, look_up(username, server_id));
    return known->uid;
}

void Users::tell_unknown(std::string_view username, std::string_view server_id) {
    // Only pairs looked up already are told: their answer is cached, so nothing is asked.
    static_cast<void>(uid_of(username, server_id));
}

tl::expected<Users::Known*, Error> Users::look_up(std::string_view username,
                                                  std::string_view server_id) {
    if (auto it = cache_.find(pair_key(key_, username, server_id)); it != cache_.end()) {
        return &it->second;
    }
    TRY_ASSIGN(const std::optional<std::uint32_t> found,
               username_to_uid(engine_, username, server_id, server_id_, user_table_));
    const bool has_uid = found && *found > 0;
    // `key_` still holds the key built for the `find` above. A uid of 0 is kept as -1, like none
    // found; a failed look-up has already returned, so it is not cached.
    auto [it, added] =
        cache_.emplace(key_, Known{has_uid ? static_cast<std::int64_t>(*found) : -1, !has_uid});
    return &it->second;
}

}  // namespace kelstats::db::migrations::history_gov
