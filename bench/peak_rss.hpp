// The peak resident set size of this process, per measured run rather than per process
// lifetime: Linux keeps the high-water mark in /proc/self/status (VmHWM) and lets a process
// reset it to the current size by writing 5 to /proc/self/clear_refs.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kelstats::bench {

// A "kB" line of /proc/self/status, such as "VmHWM" or "VmRSS", in KiB; nothing when the
// file or the line is missing.
std::optional<std::uint64_t> status_kib(std::string_view key);

// Returns freed heap to the system and resets VmHWM to the current size. False when the
// kernel refuses the reset; VmHWM is then the peak since the process started.
bool reset_peak_rss();

}  // namespace kelstats::bench
