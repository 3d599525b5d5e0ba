#include "db/sql/row_limit.hpp"

#include <fmt/format.h>

#include "core/text.hpp"

namespace kelstats::db {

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
    const std::string_view after = t.substr(at + 7);
    const std::size_t offset = core::ascii_lower(after).find(" offset ");
    const std::string_view number = after.substr(0, offset);
    const std::string_view rest =
        offset == std::string_view::npos ? std::string_view{} : after.substr(offset);
    const auto limit = core::parse_integer<std::uint64_t>(core::trim(number));
    if (!limit) {
        return std::string(t);
    }
    return fmt::format("{} LIMIT {}{}", before, std::min(*limit, max), rest);
}

}  // namespace kelstats::db
