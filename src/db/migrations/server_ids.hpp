// Handing a server's statistics over to another server identifier: the rows of the tables the
// identifier flows rewrite, moved in one transaction.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include <tl/expected.hpp>

#include "core/error.hpp"
#include "db/engine/engine.hpp"

namespace kelstats::db::migrations {

// Moves every row of `tables` (fixed names) from one server identifier to another, in one
// transaction; yields the rows changed.
[[nodiscard]] tl::expected<std::uint64_t, core::Error> move_server_id(
    Engine& engine, std::span<const std::string_view> tables, std::string_view old_id,
    std::string_view new_id);

}  // namespace kelstats::db::migrations
