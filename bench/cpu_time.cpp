/*
 * Measures CPU time in two ways, both ending in user and system seconds. For the calling process
 * the kernel is asked directly. For another process, one pass over /proc first collects the parent
 * and tick counts of the processes it can read; a walk down the parent links from the wanted pid
 * then adds up the ticks, which are turned into seconds only at the end. Nothing is kept between
 * calls, so a cost is the difference of two readings.
 */
#include "cpu_time.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace kelstats::bench {

namespace {

struct ProcStat {
    pid_t ppid = 0;
    std::uint64_t user_ticks = 0;    // utime + cutime
    std::uint64_t system_ticks = 0;  // stime + cstime
};

// The fields after the command name, which may itself hold blanks and parentheses.
std::optional<ProcStat> read_stat(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    if (!std::getline(in, line)) {
        return std::nullopt;
    }
    // The last parenthesis ends the name: in "42 (a) b) S 7 ..." the fields then start at S, and
    // values[1] is 7.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream fields(line.substr(close + 1));
    std::vector<std::string> values;
    for (std::string value; fields >> value && values.size() < 15;) {
        values.push_back(value);
    }
    if (values.size() < 15) {
        return std::nullopt;
    }
    const auto number = [](const std::string& text) -> std::optional<std::int64_t> {
        std::int64_t n = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
        // The whole text must be a number, so "12x" gives nothing rather than 12.
        return ec == std::errc{} && end == text.data() + text.size() ? std::optional(n)
                                                                     : std::nullopt;
    };
    // From the state on: state, ppid, ..., utime (12th), stime, cutime, cstime.
    const auto ppid = number(values[1]);
    std::uint64_t ticks[4] = {};
    for (std::size_t i = 0; i < 4; ++i) {
        const auto t = number(values[11 + i]);
        if (!ppid || !t || *t < 0) {
            return std::nullopt;
        }
        ticks[i] = static_cast<std::uint64_t>(*t);
    }
    // The file alternates user and system: ticks 5, 3, 2, 1 make 7 user and 4 system.
    return ProcStat{static_cast<pid_t>(*ppid), ticks[0] + ticks[2], ticks[1] + ticks[3]};
}

}  // namespace

CpuSeconds self_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return {seconds(usage.ru_utime), seconds(usage.ru_stime)};
}

std::optional<CpuSeconds> tree_cpu_seconds(pid_t pid) {
    std::map<pid_t, ProcStat> all;
    std::error_code ec;
    // If /proc cannot be opened, ec makes this an empty loop, and the look-up of `pid` below
    // returns nothing.
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        pid_t p = 0;
        const auto [end, parse] = std::from_chars(name.data(), name.data() + name.size(), p);
        if (parse != std::errc{} || end != name.data() + name.size()) {
            continue;
        }
        // A process that ends between the listing and the read is simply left out.
        if (auto stat = read_stat(entry.path() / "stat")) {
            all.emplace(p, *stat);
        }
    }
    if (!all.contains(pid)) {
        return std::nullopt;
    }
    std::uint64_t user = 0, system = 0;
    std::vector<pid_t> todo = {pid};
    while (!todo.empty()) {
        const pid_t p = todo.back();
        todo.pop_back();
        user += all.at(p).user_ticks;
        system += all.at(p).system_ticks;
        for (const auto& [child, stat] : all) {
            if (stat.ppid == p) {
                todo.push_back(child);
            }
        }
    }
    const auto hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
    // At 100 ticks a second, 250 ticks are 2.5 s.
    return CpuSeconds{static_cast<double>(user) / hz, static_cast<double>(system) / hz};
}

}  // namespace kelstats::bench
