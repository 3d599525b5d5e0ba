// The other MySQL servers of a deployment (a replica, a Galera cluster's other nodes), reached
// as the run's own server is, and what only MySQL's administrative statements tell.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/error.hpp"
#include "db/engine/engine.hpp"

namespace kelstats::db::replicas {

// Another server of `primary`'s deployment as its user, with its database and TLS, over TCP to
// `host` at `port` (the primary's port when 0); one attempt of at most `timeout`. Fails when
// `primary` is no MySQL connection.
[[nodiscard]] tl::expected<std::shared_ptr<Engine>, core::Error> connect_to(
    const Engine& primary, const std::string& host, unsigned port, std::chrono::seconds timeout);

// An administrative SHOW statement, every value as the server writes it (unsigned numbers
// too, which the other reads give as "NULL"). Fails when `engine` is no MySQL connection.
[[nodiscard]] tl::expected<std::vector<TextRow>, core::Error> show(Engine& engine,
                                                                   std::string_view statement);

}  // namespace kelstats::db::replicas
