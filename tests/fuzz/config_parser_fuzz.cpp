// The configuration parser on arbitrary file text: it never crashes, and it fails exactly
// when, and with exactly the message that, a plain reading of the lines predicts.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/config.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace kelstats;

// Limits are kept as decimal text, so the check needs no integer conversion that could itself
// overflow.
struct NumericKey {
    std::string_view key;
    // Governs only a leading minus; a plus is accepted for every key.
    bool is_signed;
    std::string_view max;  // the largest magnitude, in decimal
    std::string_view min;  // the magnitude of the smallest value (signed keys)
};

// The limits are those of unsigned 64-bit and 32-bit and signed 64-bit and 32-bit integers. A
// signed minimum has a magnitude one above the maximum, hence the separate column.
constexpr NumericKey kNumericKeys[] = {
    {"db_timeout", false, "18446744073709551615", ""},
    {"timeout", false, "18446744073709551615", ""},
    {"interval", false, "18446744073709551615", ""},
    {"aggregation_period", false, "18446744073709551615", ""},
    {"keep_history_days", false, "4294967295", ""},
    {"period_between_incidents", true, "9223372036854775807", "9223372036854775808"},
    {"max_snapshots_per_incident", true, "9223372036854775807", "9223372036854775808"},
    {"snapshots_per_minute", true, "9223372036854775807", "9223372036854775808"},
    {"compresslevel", true, "2147483647", "2147483648"},
};

// Matches the exact spelling, case included, and returns null for a key that takes no number.
const NumericKey* numeric_key(std::string_view key) {
    for (const NumericKey& k : kNumericKeys) {
        if (k.key == key) {
            return &k;
        }
    }
    return nullptr;
}

// Digits compared as decimal numbers, without converting them.
bool at_most(std::string_view digits, std::string_view limit) {
    // For text that is all zeros the search gives npos, which min turns into the full length; the
    // empty rest is then below every limit.
    digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size()));
    // At equal length, text order is numeric order: 4294967296 is above 4294967295 by its last
    // digit. This needs limits without leading zeros.
    return digits.size() < limit.size() || (digits.size() == limit.size() && digits <= limit);
}

struct Reading {
    bool valid;
    bool zero;
};

Reading read_number(const NumericKey& k, std::string_view value) {
    bool negative = false;
    // At most one sign is removed. For an unsigned key a minus stays in place and fails the digit
    // check, so even "-0" is invalid; "+-5" fails in the same way, and a lone "+" leaves nothing.
    if (!value.empty() && (value[0] == '+' || (k.is_signed && value[0] == '-'))) {
        negative = value[0] == '-';
        value.remove_prefix(1);
    }
    if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos) {
        return {false, false};
    }
    const bool zero = value.find_first_not_of('0') == std::string_view::npos;
    return {at_most(value, negative ? k.min : k.max), zero};
}

// No error means the parse has to succeed; raw_entries is compared only in that case.
struct Expected {
    std::optional<std::string> error;
    std::map<std::string, std::string> raw_entries;
};

Expected expect(std::string_view text) {
    Expected e;
    std::map<std::string_view, bool> zero = {
        {"interval", false}, {"timeout", false}, {"aggregation_period", false}};
    for (std::string_view line : fuzz::lines(text)) {
        line = fuzz::trim(line);
        if (line.empty() || line[0] == '#' || line[0] == ';' || line[0] == '[') {
            continue;
        }
        // The first equals sign splits the line, so "a=b=c" gives the value "b=c". An empty key is
        // recorded like any other.
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            continue;
        }
        const std::string_view key = fuzz::trim(line.substr(0, eq));
        const std::string_view value = fuzz::trim(line.substr(eq + 1));
        e.raw_entries[std::string(key)] = std::string(value);
        if (const NumericKey* k = numeric_key(key)) {
            const Reading r = read_number(*k, value);
            if (!r.valid) {
                // The first bad value in line order decides the message; a later good line for the
                // same key does not make up for it.
                e.error = "Invalid " + std::string(key) + ": " + std::string(value);
                return e;
            }
            if (auto z = zero.find(key); z != zero.end()) {
                // Overwritten by each later line, so "interval=0" followed by "interval=5" is
                // accepted.
                z->second = r.zero;
            }
        } else if (key == "db_type") {
            const std::string lower = fuzz::ascii_lower(value);
            if (lower != "sqlite" && lower != "mysql" && lower != "postgres" &&
                lower != "postgresql") {
                e.error = "Unknown db_type: " + std::string(value);
                return e;
            }
        }
    }
    // Zeros are judged only after all lines, so a bad value anywhere takes precedence. With
    // several zeros, the order of this list decides which key is named.
    for (std::string_view key : {"interval", "timeout", "aggregation_period"}) {
        if (zero[key]) {
            e.error = std::string(key) + " must be > 0 (got 0)";
            return e;
        }
    }
    return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The input has no terminating NUL and may hold NUL bytes, so its length has to be passed
    // along.
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = core::parse_config(text);
    const Expected expected = expect(text);
    if (!parsed) {
        fuzz::check(parsed.error().kind() == core::ErrorKind::Config,
                    "every error is of kind Config");
        // Has to come before the message comparison, which dereferences the optional.
        fuzz::check(expected.error.has_value(), "the parse fails only on a bad value");
        fuzz::check(parsed.error().text() == *expected.error,
                    "the message names the key and the value as written on its line");
        return 0;
    }
    fuzz::check(!expected.error.has_value(), "a bad value fails the parse");
    fuzz::check(parsed->raw_entries == expected.raw_entries,
                "raw_entries holds the last value of every key");
    return 0;
}
