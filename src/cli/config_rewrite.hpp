// Rewriting the server_id line of the configuration file, which other programs of the
// service share: under their common advisory lock, and by an atomic rename so that the file
// is always either the old one or the complete new one.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "cli/cli_error.hpp"
#include "core/config.hpp"

namespace kelstats::cli {

inline constexpr std::string_view LOCK_PATH = "/etc/sysconfig/kelstats2.lock";

// Replaces every server_id line of `config_path` with "server_id=<new_id>" (or appends one),
// keeping every other line and the file's permission bits.
[[nodiscard]] tl::expected<void, CliError> write_server_id_to_config(
    std::string_view new_id,
    const std::filesystem::path& config_path = std::filesystem::path(core::CONFIG_PATH),
    const std::filesystem::path& lock_path = std::filesystem::path(LOCK_PATH));

}  // namespace kelstats::cli
