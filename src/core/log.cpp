/*
 * Filters log records and writes them to standard output as text or JSON lines, or hands them to a
 * sink. One process-wide Logger holds the settings, and the public functions that use it take its
 * mutex, so records from several threads do not mix. Without a sink nothing is printed until
 * install_from_env() has run; with one, each record goes to it unfiltered. The field builders
 * prepare a value's text and JSON forms up front, and put_line() picks the layout.
 */
#include "core/log.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/json.hpp"
#include "core/text.hpp"

namespace kelstats::core::log {

namespace {

// One above the number parse_level gives "error", so "off" as a minimum lies past it.
constexpr int kOff = 5;

struct Logger {
    std::mutex mutex;
    bool installed = false;
    bool colour = true;
    Format format = Format::Text;
    Filter filter = Filter::info();
    Sink sink;
};

// A local static is built on first use, so logging also works from the initialisers of other
// static objects.
Logger& logger() {
    static Logger instance;
    return instance;
}

// Filter::enabled compares these numbers with a Level cast to int, so they must follow the order
// of the enumerators. Case and surrounding blanks do not matter, and an unknown word gives
// nullopt.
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

// Limits origins to letters, digits, '_' and ':', so a mistyped directive is rejected instead of
// never matching.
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

// These sequences leave the colour switched on; format_line appends the reset after the level
// name.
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

// The text line shows the value quoted, while display() shows it bare. In JSON both are the same
// escaped string.
Field value(std::string_view name, std::string_view text) {
    return Field{std::string(name), quoted(text), Field::Type::Text, json::string(text)};
}

Field display(std::string_view name, std::string_view text) {
    return Field{std::string(name), std::string(text), Field::Type::Text, json::string(text)};
}

Field number(std::string_view name, std::uint64_t n) {
    return Field{std::string(name), std::to_string(n), Field::Type::Number, json::number(n)};
}

Field decimal(std::string_view name, double x, int decimals) {
    // The JSON value as precise as the line's, not every digit of the double.
    const double scale = std::pow(10.0, decimals);
    // With x = 2.34567 and two decimals the line shows 2.35, and the JSON value is round(234.567)
    // / 100, also 2.35.
    return Field{std::string(name), fmt::format("{:.{}f}", x, decimals), Field::Type::Number,
                 json::number(std::round(x * scale) / scale)};
}

// `json_text` must be complete JSON, since format_json pastes it into the record unescaped.
Field raw_json(std::string_view name, std::string json_text) {
    // Copied first, because json_text itself is moved into the last member.
    std::string shown = json_text;
    return Field{std::string(name), std::move(shown), Field::Type::Json, std::move(json_text)};
}

// Reads a comma-separated list in which a bare level sets the default and `origin=level` adds a
// directive. "warn,a::b=debug" gives default 3 and a directive for a::b with 1. Of several bare
// levels the last one wins, and one bad item rejects the whole list.
std::optional<Filter> Filter::parse(std::string_view directives) {
    Filter filter;
    bool any = false;
    while (true) {
        const std::size_t comma = directives.find(',');
        // When no comma is left, npos makes substr take the rest. Empty items, as in "info,,", are
        // skipped.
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
    // A list of blanks and commas alone sets nothing and counts as unparsable, so
    // install_from_env() keeps its info filter.
    if (!any) {
        return std::nullopt;
    }
    return filter;
}

// Starts from the default and lets the most specific directive replace it: with
// "a=error,a::b=debug", origin a::b::c gets minimum 1 and a::x gets 4.
bool Filter::enabled(Level level, std::string_view target) const {
    int min = default_min_;
    std::size_t best = 0;
    bool matched = false;
    for (const Directive& d : directives_) {
        // The longest covering origin is the most specific; a later equal one wins.
        if (covers(d.target, target) && (!matched || d.target.size() >= best)) {
            best = d.target.size();
            // max_level is used here as the lowest level number let through.
            min = d.max_level;
            matched = true;
        }
    }
    return static_cast<int>(level) >= min;
}

namespace {

std::string time_stamp(std::chrono::system_clock::time_point now) {
    const auto micros = std::chrono::time_point_cast<std::chrono::microseconds>(now);
    const auto secs = std::chrono::time_point_cast<std::chrono::seconds>(micros);
    // What remains after whole seconds, padded to six digits below: 345 microseconds print as
    // ".000345Z".
    const auto frac = (micros - secs).count();
    return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06}Z",
                       fmt::gmtime(std::chrono::system_clock::to_time_t(secs)), frac);
}

}  // namespace

std::string format_json(const Record& record, std::chrono::system_clock::time_point now) {
    // Fields go into a nested object, so one named "time" or "message" cannot clash with the
    // record's own members.
    json::Object fields;
    for (const Field& f : record.fields) {
        fields.raw(f.name, f.json);
    }
    return json::Object()
        .text("time", time_stamp(now))
        .text("level", level_name(record.level))
        .text("origin", record.target)
        .text("message", record.message)
        .raw("fields", fields.str())
        .str();
}

// The level is padded to five columns so that messages line up. Colour adds escape sequences only;
// the text is the same without them.
std::string format_line(const Record& record, std::chrono::system_clock::time_point now,
                        bool colour) {
    const std::string stamp = time_stamp(now);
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

// Each call reads the environment afresh and replaces colour, format and filter, but leaves a sink
// in place.
void install_from_env() {
    Logger& l = logger();
    std::lock_guard lock(l.mutex);
    l.installed = true;
    const char* no_colour = std::getenv("NO_COLOR");
    // An empty NO_COLOR counts as unset, as the common convention has it.
    l.colour = no_colour == nullptr || *no_colour == '\0';
    const char* format = std::getenv("KELSTATS_LOG_FORMAT");
    l.format =
        format != nullptr && std::string_view(format) == "json" ? Format::Json : Format::Text;
    // Set before KELSTATS_LOG is looked at, so a missing, non-UTF-8 or unparsable value leaves the
    // info filter in force.
    l.filter = Filter::info();
    if (const char* directives = std::getenv("KELSTATS_LOG");
        directives != nullptr && is_valid_utf8(directives)) {
        if (auto parsed = Filter::parse(directives)) {
            l.filter = std::move(*parsed);
        }
    }
}

Format format() {
    Logger& l = logger();
    std::lock_guard lock(l.mutex);
    return l.format;
}

// An empty Sink takes the current one away and returns to filtered printing.
void set_sink(Sink sink) {
    Logger& l = logger();
    std::lock_guard lock(l.mutex);
    l.sink = std::move(sink);
}

namespace {

// Under the logger's mutex.
void put_line(const Logger& l, const Record& record) {
    const auto now = std::chrono::system_clock::now();
    std::string line =
        l.format == Format::Json ? format_json(record, now) : format_line(record, now, l.colour);
    line += '\n';
    // The line goes out in one write and is flushed at once, so it does not linger in the buffer
    // if the process dies later.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

// Must answer as write() would act: true whenever a sink is set, otherwise the result of the
// filter once logging is installed.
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
        // Runs with the mutex held, so a sink must not call back into logging; std::mutex is not
        // recursive and the thread would block on itself.
        l.sink(level, target, message, fields);
        return;
    }
    if (!l.installed || !l.filter.enabled(level, target)) {
        return;
    }
    put_line(l, Record{level, target, message, fields});
}

// Differs from write() in skipping the filter: in JSON format the record is printed even under
// "off", and in text format it is not printed at all. A sink receives it either way.
void write_result(Level level, std::string_view target, std::string_view message,
                  const std::vector<Field>& fields) {
    Logger& l = logger();
    std::lock_guard lock(l.mutex);
    if (l.sink) {
        l.sink(level, target, message, fields);
        return;
    }
    if (l.installed && l.format == Format::Json) {
        put_line(l, Record{level, target, message, fields});
    }
}

}  // namespace kelstats::core::log
