// Opening the connection the configuration names: a bounded wait for a server that is still
// starting or has no free connection, and for MySQL one retry through a trusted local socket.
#pragma once

#include <chrono>
#include <span>
#include <string_view>

#include <tl/expected.hpp>

#include "core/config.hpp"
#include "core/error.hpp"
#include "db/any_connection.hpp"

namespace kelstats::db {

// How long a server that refuses connections (one still starting, say), or has none free, is
// waited for at the start of a run.
inline constexpr std::chrono::milliseconds CONNECT_BUDGET{30000};

// Failures are Database errors, with any password in MySQL and PostgreSQL texts masked.
// `socket_candidates` are the local MySQL sockets tried, once, when the server refuses the
// login over TCP.
tl::expected<AnyConnection, core::Error> open_connection(
    const core::Config& config,
    std::span<const std::string_view> socket_candidates = core::MYSQL_SOCKET_CANDIDATES,
    std::chrono::milliseconds budget = CONNECT_BUDGET);

}  // namespace kelstats::db
