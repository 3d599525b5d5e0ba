// The users of the old rows: the uid of each (user name, server id) pair, looked up once per
// conversion, and the WARN of each pair without one, written once, when the tool's own copy
// would first meet it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include <tl/expected.hpp>

#include "core/error.hpp"
#include "db/engine/engine.hpp"
#include "db/migrations/history_gov/uid_lookup.hpp"

namespace kelstats::db::migrations::history_gov {

using core::Error;

class Users {
  public:
    Users(Engine& engine, std::string_view server_id, UserTable user_table)
        : engine_(engine), server_id_(server_id), user_table_(user_table) {}

    // The uid of a pair, looked up the first time it is met (with the WARN when it has none),
    // -1 for none.
    [[nodiscard]] tl::expected<std::int64_t, Error> uid_of(std::string_view username,
                                                           std::string_view server_id);
    // The same without the WARN, which waits for `tell_unknown` or the pair's next `uid_of`:
    // for a copy that looks pairs up before it meets their rows.
    [[nodiscard]] tl::expected<std::int64_t, Error> uid_quietly(std::string_view username,
                                                                std::string_view server_id);
    // Writes the WARN of a pair looked up quietly without a uid, unless written already.
    void tell_unknown(std::string_view username, std::string_view server_id);

  private:
    struct Known {
        std::int64_t uid;   // -1 for none
        bool warn_pending;  // none, and not told yet
    };
    [[nodiscard]] tl::expected<Known*, Error> look_up(std::string_view username,
                                                      std::string_view server_id);

    Engine& engine_;
    std::string_view server_id_;
    UserTable user_table_;
    std::unordered_map<std::string, Known> cache_;  // pair_key → uid
    std::string key_;
};

// One key per (user name, server id) pair, shared by no other pair: the user name's length,
// the name, then the server identifier. Built into `key` so that a key per row costs no
// allocation.
const std::string& pair_key(std::string& key, std::string_view username,
                            std::string_view server_id);

}  // namespace kelstats::db::migrations::history_gov
