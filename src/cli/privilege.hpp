// The privilege check: only the host's root, outside any user namespace, may touch the
// database or the configuration file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelstats::cli {

inline constexpr std::string_view PROC_PATH = "/proc";

// The text of the calling process's user-ID map. Every file on the way is opened relative to
// an already verified descriptor and must be the very procfs entry the directory lists, so a
// bind mount or another filesystem over /proc, /proc/self or the map cannot fake it. Nothing
// when any step fails or the text is not UTF-8.
std::optional<std::string> own_uid_map(std::string_view proc_path = PROC_PATH);

// True when that map is the identity map of the host's initial namespace; any failure to
// read it counts as false.
bool uid_map_is_identity(std::string_view proc_path = PROC_PATH);

// The map text check alone: exactly one non-blank line whose fields are "0", "0" and
// "4294967295".
bool uid_map_text_is_identity(std::string_view text);

// The real user ID is 0 and the map is the identity.
bool is_host_root();

}  // namespace kelstats::cli
