// A session setting changed for the length of one piece of work and put back after it, on
// every path: a connection that goes on serving the run must not keep a wait or a storage
// choice meant for one statement.
#pragma once

#include <functional>
#include <string_view>

#include <tl/expected.hpp>

#include "core/error.hpp"
#include "db/engine/engine.hpp"

namespace kelstats::db {

// Runs `set`, then `body`, then `restore`, which runs whatever the body gave. A failure of
// `set` is returned before the body runs; otherwise the body's failure, else the restore's.
[[nodiscard]] tl::expected<void, core::Error> with_setting(
    Engine& engine, std::string_view set, std::string_view restore,
    const std::function<tl::expected<void, core::Error>()>& body);

}  // namespace kelstats::db
