// How the benchmarks give up: a step that fails throws Failure with what it was doing, and
// main prints it and exits non-zero.
#pragma once

#include <fmt/format.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <tl/expected.hpp>

#include "core/error.hpp"
#include "db/engine/engine.hpp"

namespace kelstats::bench {

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The value of `result`, or Failure naming `what` and the error.
template <typename T>
T check(tl::expected<T, core::Error> result, std::string_view what) {
    if (!result) {
        throw Failure(fmt::format("{}: {}", what, result.error().display()));
    }
    if constexpr (!std::is_void_v<T>) {
        return std::move(*result);
    }
}

inline void execute(db::Engine& engine, const std::string& sql, std::string_view what) {
    check(engine.execute(sql), what);
}

}  // namespace kelstats::bench
