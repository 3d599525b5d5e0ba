// Changing the server identifier under which this server's statistics are stored: in the
// database first, then in the configuration file, with the database put back when the file
// cannot be written, so that the two never disagree after a failure that can be undone.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "cli/cli_error.hpp"
#include "cli/config_rewrite.hpp"
#include "core/config.hpp"
#include "db/engine/engine.hpp"

namespace kelstats::cli {

inline constexpr std::string_view PLACEHOLDER_SERVER_ID = "localhost";
inline constexpr std::size_t MAX_SERVER_ID_BYTES = 255;

// The files the identifier flows use; the binary always uses the fixed ones.
struct IdentityFiles {
    std::filesystem::path config = std::filesystem::path(core::CONFIG_PATH);
    std::filesystem::path lock = std::filesystem::path(LOCK_PATH);
    std::filesystem::path urandom = "/dev/urandom";
};

// The first 10 characters of a random version-4 UUID: 8 hex digits, "-", 1 hex digit. When
// no random bytes can be had, the error that ends the run, reported as
// "Failed to read /dev/urandom: ..." alone.
[[nodiscard]] tl::expected<std::string, CliError> generate_server_id(
    const IdentityFiles& files = {});

// Replaces the placeholder identifier with a random one; any other identifier is left as it
// is. Prints the identifier in force either way. Yields whether it moved the identifier.
[[nodiscard]] tl::expected<bool, CliError> update_server_id_automatic(
    db::Engine& engine, const core::Config& config, const IdentityFiles& files = {},
    std::FILE* out = stdout);

// Asks for a new identifier on `in`, suggesting a random one, and applies it. Yields whether
// it moved the identifier (not when the one given is already in force).
[[nodiscard]] tl::expected<bool, CliError> update_server_id_interactive(
    db::Engine& engine, const core::Config& config, const IdentityFiles& files = {},
    int in = STDIN_FILENO, std::FILE* out = stdout);

// Moves the database from `old_id` to `new_id`, then the configuration file; puts the
// database back when the file cannot be written.
[[nodiscard]] tl::expected<void, CliError> set_server_id(db::Engine& engine,
                                                         std::string_view old_id,
                                                         std::string_view new_id,
                                                         const IdentityFiles& files = {});

}  // namespace kelstats::cli
