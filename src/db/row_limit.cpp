/*
 * Puts an upper bound on a statement's row count by editing its text, without parsing the SQL. A
 * statement with no LIMIT found gets one appended; otherwise the last one found is lowered to the
 * maximum if it is a plain count.
 */
#include "db/row_limit.hpp"

#include <fmt/format.h>
#include <charconv>

#include "core/text.hpp"

namespace kelstats::db {

namespace {

std::optional<std::uint64_t> parse_count(std::string_view text) {
    // from_chars accepts no leading plus, so it is taken off first.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Digits alone can still overflow: 18446744073709551616 is one too many for 64 bits and gives
    // nothing.
    if (ec != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::string apply_row_limit(std::string_view sql, std::uint64_t max) {
    std::string_view t = core::trim(sql);
    while (!t.empty() && t.back() == ';') {
        t.remove_suffix(1);
    }
    t = core::trim_end(t);

    // Positions found in the lower-cased copy are used on the original, which is sound for
    // ASCII SQL; ASCII folding keeps every position in place for any text.
    const std::string lower = core::ascii_lower(t);
    const std::size_t at = lower.rfind(" limit ");
    if (at == std::string::npos) {
        return fmt::format("{} LIMIT {}", t, max);
    }
    const std::string_view before = core::trim_end(t.substr(0, at));
    // The 7 is the length of " limit " with both its spaces.
    const std::string_view after = t.substr(at + 7);
    const std::size_t offset = core::ascii_lower(after).find(" offset ");
    const std::string_view number = after.substr(0, offset);
    const std::string_view rest =
        offset == std::string_view::npos ? std::string_view{} : after.substr(offset);
    const auto limit = parse_count(core::trim(number));
    // Something like "5, 10" or a placeholder is no plain count, so the statement goes back with
    // its own limit, only trimmed.
    if (!limit) {
        return std::string(t);
    }
    // With a maximum of 100, "SELECT a FROM t LIMIT 500 OFFSET 20" becomes "SELECT a FROM t LIMIT
    // 100 OFFSET 20"; a limit of 50 would stay 50.
    return fmt::format("{} LIMIT {}{}", before, std::min(*limit, max), rest);
}

}  // namespace kelstats::db
