// The local MySQL socket the engine may fall back to when the server refuses a TCP login.
// A socket is trusted only when it and its directory belong to root or to the database
// server's own account, so that no ordinary user can plant a socket that collects logins.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/config.hpp"

namespace kelstats::db {

// For MySQL on the local host: the first candidate socket whose owner and directory pass
// the ownership checks. Never fails; a candidate that cannot be checked is skipped.
std::optional<std::string> trusted_mysql_socket(
    const core::Config& config,
    std::span<const std::string_view> candidates = core::MYSQL_SOCKET_CANDIDATES);

}  // namespace kelstats::db
