// Translating the user names of old governor history rows into numeric uids.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <tl/expected.hpp>

#include "core/error.hpp"
#include "db/engine.hpp"

namespace kelstats::db {

// The uid of `username`: for rows of this server (`row_server_id` equal to
// `configured_server_id`) from the system user database first, otherwise or failing that
// from kel_stats2_user. Never fails; every failure on the way counts as no answer.
std::optional<std::uint32_t> username_to_uid(Engine& engine, std::string_view username,
                                             std::string_view row_server_id,
                                             std::string_view configured_server_id);

// The uid of a system account, looked up in the system user database.
tl::expected<std::uint32_t, core::Error> lookup_system_uid(std::string_view username);

}  // namespace kelstats::db
