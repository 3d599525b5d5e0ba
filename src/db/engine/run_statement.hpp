// A statement run for what it does, its count of rows not wanted.
#pragma once

#include <cstdint>
#include <string_view>

#include <tl/expected.hpp>

#include "core/error.hpp"
#include "db/engine/engine.hpp"

namespace kelstats::db {

[[nodiscard]] inline tl::expected<void, core::Error> run(Engine& engine, std::string_view sql) {
    return engine.execute(sql).map([](std::uint64_t) {});
}

}  // namespace kelstats::db
