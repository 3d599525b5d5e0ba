// The process-wide logger: one line per record on standard output, filtered by origin (the
// module path of the code that wrote the record) and level. The filter comes from
// KELSTATS_LOG, colour is switched off by NO_COLOR, and KELSTATS_LOG_FORMAT=json writes each
// record as one JSON object instead, for the tools that read a run's output.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelstats::core::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

std::string_view level_name(Level level);

// One name=value pair after the message. Text recorded as a value is written in double
// quotes; displayed text and numbers are written as they are. In a JSON record text is a
// string and a number a number.
struct Field {
    enum class Type { Text, Number, Json };
    std::string name;
    std::string value;  // as the line shows it
    Type type = Type::Text;
    std::string json;  // the JSON value
};

Field value(std::string_view name, std::string_view text);    // name="text"
Field display(std::string_view name, std::string_view text);  // name=text
Field number(std::string_view name, std::uint64_t n);
// A number with `decimals` digits after the point in the line (seconds waited, say).
Field decimal(std::string_view name, double x, int decimals);
// A value that is JSON text already (an object, an array), for records that only JSON output
// writes; the line shows the JSON text as it is.
Field raw_json(std::string_view name, std::string json_text);

struct Record {
    Level level;
    std::string_view target;
    std::string_view message;
    const std::vector<Field>& fields;
};

// Which records pass: per-origin levels, the most specific origin winning. An origin
// directive covers its module path and every path below it ("a::b" covers "a::b::c").
class Filter {
  public:
    // Directives separated by commas, each "level" or "origin=level", where a level is
    // trace, debug, info, warn, error or off. Nothing when any directive is malformed.
    static std::optional<Filter> parse(std::string_view directives);
    static Filter info() { return Filter{}; }

    bool enabled(Level level, std::string_view target) const;

  private:
    struct Directive {
        std::string target;  // empty: the default
        int max_level;       // records below this level are dropped; 5 means off
    };
    std::vector<Directive> directives_;
    int default_min_ = static_cast<int>(Level::Info);
};

// The whole line for a record, without its line feed. `now` is printed as UTC in RFC 3339
// form with microseconds.
std::string format_line(const Record& record, std::chrono::system_clock::time_point now,
                        bool colour);

// The record as one JSON object: time, level, origin, message and the fields by name.
std::string format_json(const Record& record, std::chrono::system_clock::time_point now);

enum class Format { Text, Json };

// Installs the logger writing to standard output. Filter, colour and format come from the
// environment: KELSTATS_LOG (ignored whole when it does not parse), NO_COLOR and
// KELSTATS_LOG_FORMAT (json; any other value, or none, is the text lines).
void install_from_env();

// The format the installed logger writes.
Format format();

// Writes a record whatever the filter says, and only in JSON format: the answer of a run for
// the tools that read it, which a person reading the lines does not need.
void write_result(Level level, std::string_view target, std::string_view message,
                  const std::vector<Field>& fields);

// Sends records to `sink` instead of standard output; for tests. The filter passes all
// levels while a sink is set.
using Sink = std::function<void(Level, std::string_view target, std::string_view message,
                                const std::vector<Field>& fields)>;
void set_sink(Sink sink);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message,
           const std::vector<Field>& fields = {});

inline void debug(std::string_view target, std::string_view message,
                  const std::vector<Field>& fields = {}) {
    write(Level::Debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message,
                 const std::vector<Field>& fields = {}) {
    write(Level::Info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 const std::vector<Field>& fields = {}) {
    write(Level::Warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message,
                  const std::vector<Field>& fields = {}) {
    write(Level::Error, target, message, fields);
}

}  // namespace kelstats::core::log
