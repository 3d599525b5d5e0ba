/*
 * Turns a path into a parsed Config by trying the main file, then a twin named by the same path
 * with READONLY_SUFFIX appended, then the defaults. A main file that can be stat'ed settles the
 * outcome, so its twin is read only after a permission refusal. Read failures end as Io errors,
 * and parse_config's result is passed on unchanged.
 */
#include "core/config_load.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <cerrno>

#include "core/log.hpp"
#include "core/read_file.hpp"

namespace kelstats::core {

namespace {

// stat needs search permission on the directories, not read permission on the file, so an
// unreadable file still counts as present.
bool status_available(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

[[nodiscard]] tl::expected<Config, Error> parse_file(const std::filesystem::path& path) {
    auto text = read_text_file(path);
    if (!text) {
        return tl::unexpected(Error::io(text.error()));
    }
    return parse_config(*text);
}

}  // namespace

tl::expected<Config, Error> load_config(const std::filesystem::path& config_path) {
    std::filesystem::path twin = config_path;
    // `+=` extends the file name itself, where `/=` would add a path component.
    twin += READONLY_SUFFIX;
    if (status_available(config_path)) {
        auto text = read_text_file(config_path);
        if (text) {
            return parse_config(*text);
        }
        const std::error_code denied = text.error();
        if (denied == std::errc::permission_denied ||
            denied == std::errc::operation_not_permitted) {
            auto twin_text = read_text_file(twin);
            if (!twin_text) {
                // The operator needs to see why the main file was refused, not that the
                // twin is missing.
                return tl::unexpected(Error::io(denied));
            }
            return parse_config(*twin_text);
        }
        return tl::unexpected(Error::io(denied));
    }
    if (status_available(twin)) {
        return parse_file(twin);
    }
    log::warn(CONFIG_LOG_TARGET,
              fmt::format("Config file not found at {}, using defaults", config_path.string()));
    return default_config();
}

}  // namespace kelstats::core
