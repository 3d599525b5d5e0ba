/*
 * Reads one figure from the kernel's status text and restarts the peak that the kernel tracks. The
 * reset belongs before the measured work and the read of "VmHWM" after it; nothing is stored here
 * between the two calls.
 */
#include "peak_rss.hpp"

#include <malloc.h>

#include <charconv>
#include <fstream>
#include <string>

namespace kelstats::bench {

std::optional<std::uint64_t> status_kib(std::string_view key) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        const std::string_view text(line);
        // The colon must follow the key directly, so "VmR" does not match "VmRSS:"; the size test
        // before it keeps the index in bounds.
        if (!text.starts_with(key) || text.size() <= key.size() || text[key.size()] != ':') {
            continue;
        }
        std::string_view value = text.substr(key.size() + 1);
        const std::size_t digits = value.find_first_of("0123456789");
        if (digits == std::string_view::npos) {
            return std::nullopt;
        }
        value.remove_prefix(digits);
        std::uint64_t kib = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), kib);
        if (ec != std::errc{} || std::string_view(end, value.data() + value.size()) != " kB") {
            return std::nullopt;
        }
        return kib;
    }
    return std::nullopt;
}

bool reset_peak_rss() {
    // Without the trim, heap kept from the previous run would count as this run's peak.
    ::malloc_trim(0);
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}

}  // namespace kelstats::bench
