// Locating and reading the configuration file: the main file, its read-only twin for users
// who may not read the main one, or the defaults when there is no file at all.
#pragma once

#include <filesystem>

#include <tl/expected.hpp>

#include "core/config.hpp"
#include "core/error.hpp"

namespace kelstats::core {

// Reads `config_path`, or its read-only twin when the main file may not be read, or uses the
// defaults (with a warning) when neither exists.
[[nodiscard]] tl::expected<Config, Error> load_config(
    const std::filesystem::path& config_path = std::filesystem::path(CONFIG_PATH));

}  // namespace kelstats::core
