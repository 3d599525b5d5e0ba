#include "core/log.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/text.hpp"

namespace kelstats::core::log {

namespace {

constexpr int kOff = 5;

struct Logger {
    std::mutex mutex;
    bool installed = false;
    bool colour = true;
    Filter filter = Filter::info();
    Sink sink;
};

Logger& logger() {
    static Logger instance;
    return instance;
}

std::optional<int> parse_level(std::string_view text) {
    const std::string lower = ascii_lower(trim(text));
    if (lower == "trace")
        return 0;
    if (lower == "debug")
        return 1;
    if (lower == "info")
        return 2;
    if (lower == "warn")
        return 3;
    if (lower == "error")
        return 4;
    if (lower == "off")
        return kOff;
    return std::nullopt;
}

bool valid_target(std::string_view target) {
    if (target.empty()) {
        return false;
    }
    for (char c : target) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == ':';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// "a::b" covers "a::b" and "a::b::c", not "a::bc".
bool covers(std::string_view directive, std::string_view target) {
    if (target.size() < directive.size() || target.substr(0, directive.size()) != directive) {
        return false;
    }
    return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

std::string_view level_colour(Level level) {
    switch (level) {
        case Level::Trace:
            return "\x1b[35m";
        case Level::Debug:
            return "\x1b[34m";
        case Level::Info:
            return "\x1b[32m";
        case Level::Warn:
            return "\x1b[33m";
        case Level::Error:
            return "\x1b[31m";
    }
    return "";
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Trace:
            return "TRACE";
        case Level::Debug:
            return "DEBUG";
        case Level::Info:
            return "INFO";
        case Level::Warn:
            return "WARN";
        case Level::Error:
            return "ERROR";
    }
    return "";
}

Field value(std::string_view name, std::string_view text) {
    return Field{std::string(name), quoted(text), true};
}

Field display(std::string_view name, std::string_view text) {
    return Field{std::string(name), std::string(text), false};
}

Field number(std::string_view name, std::uint64_t n) {
    return Field{std::string(name), std::to_string(n), false};
}

std::optional<Filter> Filter::parse(std::string_view directives) {
    Filter filter;
    bool any = false;
    while (true) {
        const std::size_t comma = directives.find(',');
        const std::string_view item = trim(directives.substr(0, comma));
        if (!item.empty()) {
            any = true;
            const std::size_t eq = item.find('=');
            if (eq == std::string_view::npos) {
                const auto level = parse_level(item);
                if (!level) {
                    return std::nullopt;
                }
                filter.default_min_ = *level;
            } else {
                const std::string_view target = trim(item.substr(0, eq));
                const auto level = parse_level(item.substr(eq + 1));
                if (!valid_target(target) || !level) {
                    return std::nullopt;
                }
                filter.directives_.push_back({std::string(target), *level});
            }
        }
        if (comma == std::string_view::npos) {
            break;
        }
        directives.remove_prefix(comma + 1);
    }
    if (!any) {
        return std::nullopt;
    }
    return filter;
}

bool Filter::enabled(Level level, std::string_view target) const {
    int min = default_min_;
    std::size_t best = 0;
    bool matched = false;
    for (const Directive& d : directives_) {
        // The longest covering origin is the most specific; a later equal one wins.
        if (covers(d.target, target) && (!matched || d.target.size() >= best)) {
            best = d.target.size();
            min = d.max_level;
            matched = true;
        }
    }
    return static_cast<int>(level) >= min;
}

std::string format_line(const Record& record, std::chrono::system_clock::time_point now,
                        bool colour) {
    const auto micros = std::chrono::time_point_cast<std::chrono::microseconds>(now);
    const auto secs = std::chrono::time_point_cast<std::chrono::seconds>(micros);
    const auto frac = (micros - secs).count();
    const std::string stamp =
        fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06}Z",
                    fmt::gmtime(std::chrono::system_clock::to_time_t(secs)), frac);
    std::string line;
    if (colour) {
        line = fmt::format("\x1b[2m{}\x1b[0m {}{:>5}\x1b[0m {}", stamp, level_colour(record.level),
                           level_name(record.level), record.message);
    } else {
        line = fmt::format("{} {:>5} {}", stamp, level_name(record.level), record.message);
    }
    for (const Field& f : record.fields) {
        if (colour) {
            line += fmt::format(" \x1b[3m{}\x1b[0m\x1b[2m=\x1b[0m{}", f.name, f.value);
        } else {
            line += fmt::format(" {}={}", f.name, f.value);
        }
    }
    return line;
}

void install_from_env() {
    Logger& l = logger();
    std::lock_guard lock(l.mutex);
    l.installed = true;
    const char* no_colour = std::getenv("NO_COLOR");
    l.colour = no_colour == nullptr || *no_colour == '\0';
    l.filter = Filter::info();
    if (const char* directives = std::getenv("KELSTATS_LOG");
        directives != nullptr && is_valid_utf8(directives)) {
        if (auto parsed = Filter::parse(directives)) {
            l.filter = std::move(*parsed);
        }
    }
}

void set_sink(Sink sink) {
    Logger& l = logger();
    std::lock_guard lock(l.mutex);
    l.sink = std::move(sink);
}

bool enabled(Level level, std::string_view target) {
    Logger& l = logger();
    std::lock_guard lock(l.mutex);
    if (l.sink) {
        return true;
    }
    return l.installed && l.filter.enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message,
           const std::vector<Field>& fields) {
    Logger& l = logger();
    std::lock_guard lock(l.mutex);
    if (l.sink) {
        l.sink(level, target, message, fields);
        return;
    }
    if (!l.installed || !l.filter.enabled(level, target)) {
        return;
    }
    std::string line = format_line(Record{level, target, message, fields},
                                   std::chrono::system_clock::now(), l.colour);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace kelstats::core::log
