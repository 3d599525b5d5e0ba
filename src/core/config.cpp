/*
 * Turns key=value text into a Config, starting from the defaults and applying the lines in order,
 * so a later line overrides an earlier one. parse_config splits and trims the lines, stores each
 * pair in raw_entries and passes it to apply, which offers it to four handlers, grouped by kind of
 * value, until one claims the key. Bad numbers and an unknown db_type end the parse, while other
 * odd values fall back to something usable. The checks for zero come last, on the finished result.
 */
#include "core/config.hpp"

#include <fmt/format.h>

#include <optional>

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/try.hpp"

namespace kelstats::core {

namespace {

// T is taken from the field, so the text is parsed as that field's own type. The field is written
// after a successful parse and keeps its value otherwise; "interval=abc" gives "Invalid interval:
// abc".
template <std::integral T>
tl::expected<void, Error> set_integer(T& field, std::string_view key, std::string_view value) {
    const auto parsed = parse_integer<T>(value);
    if (!parsed) {
        return tl::unexpected(Error::config(fmt::format("Invalid {}: {}", key, value)));
    }
    field = *parsed;
    return {};
}

// Any other text counts as false, "on" included: collect_usernames=on leaves the switch off.
bool true_word(std::string_view v) {
    return upper_case_equals(v, "Y") || upper_case_equals(v, "1") || upper_case_equals(v, "YES") ||
           upper_case_equals(v, "TRUE");
}

// normalized_user_cpu: only these four words switch it off.
bool false_word_a(std::string_view v) {
    return upper_case_equals(v, "N") || upper_case_equals(v, "0") || upper_case_equals(v, "NO") ||
           upper_case_equals(v, "FALSE");
}

// hide_kel_more_than_maxuid also takes "F" and "OFF".
bool false_word_b(std::string_view v) {
    return false_word_a(v) || upper_case_equals(v, "F") || upper_case_equals(v, "OFF");
}

// What applying a key of one kind gave; nothing when the key is not of that kind.
using Applied = std::optional<tl::expected<void, Error>>;

// The keys whose value is kept as written.
Applied apply_text(Config& c, std::string_view key, std::string_view value) {
    if (key == "connect_string") {
        c.connect_string = value;
    } else if (key == "db_name") {
        c.db_name = value;
    } else if (key == "sqlite_db_path" || key == "db_path") {
        // An empty path is ignored and the path so far stays, unlike the other text keys here,
        // which take an empty value. Both spellings write the same field, so the later non-empty
        // one wins.
        if (!value.empty()) {
            c.sqlite_db_path = value;
        }
    } else if (key == "server_id") {
        c.server_id = utf8_prefix_chars(value, 255);
    } else if (key == "plugins") {
        c.plugins = value;
    } else if (key == "mode") {
        c.mode = value;
    } else if (key == "governor_mode") {
        c.governor_mode = value;
    } else if (key == "env") {
        c.env = value;
    } else {
        return std::nullopt;
    }
    return tl::expected<void, Error>{};
}

// The keys of whole numbers, which fail on any other text.
Applied apply_number(Config& c, std::string_view key, std::string_view value) {
    if (key == "db_timeout") {
        return set_integer(c.db_timeout, key, value);
    } else if (key == "timeout") {
        return set_integer(c.timeout, key, value);
    } else if (key == "interval") {
        return set_integer(c.interval, key, value);
    } else if (key == "aggregation_period") {
        return set_integer(c.aggregation_period, key, value);
    } else if (key == "period_between_incidents") {
        return set_integer(c.period_between_incidents, key, value);
    } else if (key == "max_snapshots_per_incident") {
        return set_integer(c.max_snapshots_per_incident, key, value);
    } else if (key == "snapshots_per_minute") {
        auto r = set_integer(c.snapshots_per_minute, key, value);
        // Values below 1 are raised, not refused: 0 and -5 both become 1. After a failed parse
        // this works on the untouched field, and the error still goes back in r.
        c.snapshots_per_minute = std::max<std::int64_t>(c.snapshots_per_minute, 1);
        return r;
    } else if (key == "keep_history_days") {
        return set_integer(c.keep_history_days, key, value);
    } else if (key == "compresslevel") {
        auto r = set_integer(c.compresslevel, key, value);
        // Pulled into 1 to 9 in the same way: 0 becomes 1 and 12 becomes 9.
        c.compresslevel = std::clamp(c.compresslevel, 1, 9);
        return r;
    }
    return std::nullopt;
}

// The switches, each with its own words for off or on.
Applied apply_switch(Config& c, std::string_view key, std::string_view value) {
    if (key == "collect_usernames") {
        c.collect_usernames = true_word(value);
    } else if (key == "normalized_user_cpu") {
        // The test is for the words that mean off, so this switch stays on for text it does not
        // know: "no" turns it off, but "off" or an empty value leaves it on. The switches read
        // with true_word do the opposite.
        c.normalized_user_cpu = !false_word_a(value);
    } else if (key == "use_big_uids") {
        c.use_big_uids = true_word(value);
    } else if (key == "hide_kel_more_than_maxuid") {
        c.hide_kel_more_than_maxuid = !false_word_b(value);
    } else if (key == "disable_mysql_snapshots") {
        c.disable_mysql_snapshots = true_word(value);
    } else if (key == "disable_snapshots") {
        c.disable_snapshots = true_word(value);
    } else if (key == "litespeed") {
        const std::string lower = ascii_lower(value);
        if (lower == "1" || lower == "on") {
            c.litespeed = true;
        } else if (lower == "0" || lower == "off") {
            c.litespeed = false;
        } else {
            // Three states are kept: on, off and not stated. Other text clears the field, which
            // also undoes an earlier line that had set it.
            c.litespeed.reset();
        }
    } else {
        return std::nullopt;
    }
    return tl::expected<void, Error>{};
}

// The keys that name one of a few choices.
Applied apply_choice(Config& c, std::string_view key, std::string_view value) {
    if (key == "log_level" || key == "logging") {
        // An unknown level is merely warned about and the parse goes on, whereas an unknown
        // db_type below ends it. The level is stored in lower case, so "DEBUG" is kept as "debug".
        const std::string lower = ascii_lower(value);
        if (lower == "trace" || lower == "debug" || lower == "info" || lower == "warn" ||
            lower == "error") {
            c.log_level = lower;
        } else {
            log::warn(CONFIG_LOG_TARGET,
                      fmt::format("Unknown log_level '{}', using default 'info'", value));
        }
    } else if (key == "db_type") {
        const std::string lower = ascii_lower(value);
        if (lower == "sqlite") {
            c.db_type = DbKind::Sqlite;
        } else if (lower == "mysql") {
            c.db_type = DbKind::Mysql;
        } else if (lower == "postgres" || lower == "postgresql") {
            c.db_type = DbKind::Postgresql;
        } else {
            return tl::unexpected(Error::config(fmt::format("Unknown db_type: {}", value)));
        }
    } else {
        return std::nullopt;
    }
    return tl::expected<void, Error>{};
}

// Applies one known key; unknown keys are left to raw_entries. The lower-case comparisons
// may use ASCII folding: the only non-ASCII letter whose lower case is ASCII is the Kelvin
// sign, and none of the accepted words contains a "k".
tl::expected<void, Error> apply(Config& c, std::string_view key, std::string_view value) {
    for (const auto kind : {apply_text, apply_number, apply_switch, apply_choice}) {
        // This tests whether the handler claimed the key, not whether the value was good: a
        // claimed key with a bad value also stops the search, and its error is returned. A new
        // handler must return nullopt for keys it does not own, or those after it would not see
        // them. Keys are compared exactly, so "Interval" is unknown.
        if (Applied applied = kind(c, key, value)) {
            return std::move(*applied);
        }
    }
    return {};
}

}  // namespace

Config default_config() {
    return Config{};
}

tl::expected<Config, Error> parse_config(std::string_view text) {
    Config config = default_config();
    for (std::string_view line : split_lines(text)) {
        line = trim(line);
        // Section headers are skipped like comments, so keys are not scoped by section. Comment
        // signs count at the start of a line alone: "interval=5 # fast" has the value "5 # fast"
        // and fails as a number.
        if (line.empty() || line.front() == '#' || line.front() == ';' || line.front() == '[') {
            continue;
        }
        // Splitting at the first sign lets values contain more of them: "connect_string=a=b" gives
        // the value "a=b".
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            continue;
        }
        const std::string_view key = trim(line.substr(0, eq));
        const std::string_view value = trim(line.substr(eq + 1));
        // Stored before the key is applied and whether or not it is known, as trimmed text without
        // the clamping done on the fields. A repeated key keeps its last value.
        config.raw_entries.insert_or_assign(std::string(key), std::string(value));
        TRY(apply(config, key, value));
    }
    // Checked after the last line, so just the final value counts: interval=0 followed by
    // interval=5 passes. These fields are unsigned, which leaves zero as the one value to refuse.
    // The first of the three found to be zero is the one reported.
    if (config.interval == 0) {
        return tl::unexpected(Error::config("interval must be > 0 (got 0)"));
    }
    if (config.timeout == 0) {
        return tl::unexpected(Error::config("timeout must be > 0 (got 0)"));
    }
    if (config.aggregation_period == 0) {
        return tl::unexpected(Error::config("aggregation_period must be > 0 (got 0)"));
    }
    return config;
}

}  // namespace kelstats::core
