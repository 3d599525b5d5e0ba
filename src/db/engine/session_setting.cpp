/*
 * Wraps a piece of work between two statements on the same engine.
 */
#include "db/engine/session_setting.hpp"

#include "core/try.hpp"
#include "db/engine/run_statement.hpp"

namespace kelstats::db {

tl::expected<void, core::Error> with_setting(
    Engine& engine, std::string_view set, std::string_view restore,
    const std::function<tl::expected<void, core::Error>()>& body) {
    TRY(engine.execute(set));
    auto done = body();
    // Run before `done` is examined, so a failed body still gets its setting undone.
    auto restored = run(engine, restore);
    return done ? restored : done;
}

}  // namespace kelstats::db
