// Reading whole files and descriptors, as bytes or as UTF-8 text.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include <tl/expected.hpp>

namespace kelstats::core {

// Everything from the descriptor's current position to end of file; interrupted reads
// are retried.
[[nodiscard]] tl::expected<std::string, std::error_code> read_all(int fd);

// The whole file as bytes.
[[nodiscard]] tl::expected<std::string, std::error_code> read_file(
    const std::filesystem::path& path);

// The whole file, which must be valid UTF-8 (IoErrc::InvalidUtf8 otherwise).
[[nodiscard]] tl::expected<std::string, std::error_code> read_text_file(
    const std::filesystem::path& path);

}  // namespace kelstats::core
