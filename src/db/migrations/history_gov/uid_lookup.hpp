// Translating the user names of old governor history rows into numeric uids.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <tl/expected.hpp>

#include "core/error.hpp"
#include "db/engine/engine.hpp"

namespace kelstats::db::migrations::history_gov {

// Whether kel_stats2_user is there to ask; older databases may lack it.
enum class UserTable { Present, Absent };

// The uid of `username`: for rows of this server (`row_server_id` equal to
// `configured_server_id`) from the system user database first, otherwise or failing that
// from kel_stats2_user. Nothing when neither knows the user. A kel_stats2_user query that
// fails is an error, not an unknown user: a lost connection or a pooler's fault must stop a
// conversion rather than have it skip every row it could not look up.
[[nodiscard]] tl::expected<std::optional<std::uint32_t>, core::Error> username_to_uid(
    Engine& engine, std::string_view username, std::string_view row_server_id,
    std::string_view configured_server_id, UserTable user_table = UserTable::Present);

// The uid of a system account, looked up in the system user database.
[[nodiscard]] tl::expected<std::uint32_t, core::Error> lookup_system_uid(std::string_view username);

}  // namespace kelstats::db::migrations::history_gov
