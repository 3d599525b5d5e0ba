// The privilege check: only the host's root, outside any user namespace, may touch the
// database or the configuration file.
#pragma once

#include <string_view>

namespace kelstats::cli {

inline constexpr std::string_view PROC_PATH = "/proc";

// True when the calling process's user-ID map is the identity map of the host's initial
// namespace. Every file on the way is opened relative to an already verified descriptor and
// must be the very procfs entry the directory lists, so a bind mount or another filesystem
// over /proc, /proc/self or the map cannot fake the answer. Any failure counts as false.
bool uid_map_is_identity(std::string_view proc_path = PROC_PATH);

// The map text check alone: exactly one non-blank line whose fields are "0", "0" and
// "4294967295".
bool uid_map_text_is_identity(std::string_view text);

// The real user ID is 0 and the map is the identity.
bool is_host_root();

}  // namespace kelstats::cli
