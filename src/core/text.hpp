// Small text helpers shared by the parsers and printers: UTF-8 checks, Unicode-aware
// trimming and the quoted form used for text values in logs and diagnostics.
#pragma once

#include <charconv>
#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelstats::core {

// Trims Unicode white space (the White_Space property: ASCII blanks, NEL, NBSP and the
// U+2000 block among others) from both ends, or only from one.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// The pieces of `text` between runs of Unicode white space.
std::vector<std::string_view> split_whitespace(std::string_view text);

// The lines of a text: each ends at a line feed, which is not part of it, and a carriage
// return just before that line feed is dropped too. A last line without a line feed is kept
// as it is, carriage return included; a final line feed starts no further line, and an
// empty text has no lines.
std::vector<std::string_view> split_lines(std::string_view text);

// Describes the first invalid UTF-8 sequence of `bytes`, or nothing when the whole text is
// valid, e.g. "invalid utf-8 sequence of 1 bytes from index 3".
std::optional<std::string> utf8_error(std::string_view bytes);
inline bool is_valid_utf8(std::string_view bytes) {
    return !utf8_error(bytes).has_value();
}

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

// The first `max_chars` characters (code points) of a UTF-8 text.
std::string_view utf8_prefix_chars(std::string_view text, std::size_t max_chars);

// The longest prefix of at most `max_bytes` bytes that does not split a character.
std::string_view utf8_prefix_bytes(std::string_view text, std::size_t max_bytes);

std::string ascii_lower(std::string_view text);
bool eq_ignore_ascii_case(std::string_view a, std::string_view b);

// True when the full Unicode upper-case form of `text` is exactly `word` (an ASCII
// upper-case word). Besides ASCII this knows the few letters whose upper case is ASCII,
// such as the long s and the ff ligature, so "yeſ" counts as "YES".
bool upper_case_equals(std::string_view text, std::string_view word);

// The quoted, escaped form of a text ("a\"b\n"): quotes, backslashes and control
// characters escaped, everything else kept.
std::string quoted(std::string_view text);

// A whole text read as a decimal: an optional "+" (or "-" for signed types), then ASCII
// digits only, within the type's range; anything else is no number.
template <std::integral T>
std::optional<T> parse_integer(std::string_view text) {
    std::string_view number = text;  // from_chars takes a "-" but no "+"
    if (!text.empty() &&
        (text.front() == '+' || (std::signed_integral<T> && text.front() == '-'))) {
        text.remove_prefix(1);
        if (number.front() == '+') {
            number = text;
        }
    }
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    T value{};
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (ec != std::errc{} || end != number.data() + number.size()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace kelstats::core
