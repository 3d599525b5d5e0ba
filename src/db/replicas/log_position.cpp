/*
 * Builds positions in a primary's log and compares them, each held as a map from stream to the
 * last sequence number in it. A plain number goes in as stream 0 and a GTID list as one entry per
 * domain. Two positions compare meaningfully only when both were built the same way.
 */
#include "db/replicas/log_position.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace kelstats::db::replicas {

LogPosition LogPosition::single(std::uint64_t number) {
    LogPosition position;
    position.streams_[0] = number;
    return position;
}

std::optional<LogPosition> LogPosition::parse_gtid_list(std::string_view text) {
    LogPosition position;
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        std::string_view gtid = text.substr(0, comma);
        // The remainder after such a comma is empty, so without this check the loop would end as
        // if the list were whole.
        if (comma != std::string_view::npos && comma + 1 == text.size()) {
            return std::nullopt;  // a list that ends in a comma
        }
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        // The server separates the list's items with a comma and, in some places, a line feed.
        while (!gtid.empty() && (gtid.front() == ' ' || gtid.front() == '\n')) {
            gtid.remove_prefix(1);
        }
        const std::size_t first = gtid.find('-');
        const std::size_t second =
            first == std::string_view::npos ? first : gtid.find('-', first + 1);
        if (second == std::string_view::npos) {
            return std::nullopt;
        }
        const auto domain = core::parse_integer<std::uint32_t>(gtid.substr(0, first));
        // For "0-1-100" the dashes are at 1 and 3, so the server is the one character from 2. It
        // is checked but not kept.
        const auto server =
            core::parse_integer<std::uint32_t>(gtid.substr(first + 1, second - first - 1));
        const auto sequence = core::parse_integer<std::uint64_t>(gtid.substr(second + 1));
        if (!domain || !server || !sequence) {
            return std::nullopt;
        }
        // A domain seen first starts at 0, and max makes the order of items irrelevant:
        // "0-1-100,0-2-90" leaves domain 0 at 100.
        std::uint64_t& last = position.streams_[*domain];
        last = std::max(last, *sequence);
    }
    return position;
}

bool LogPosition::reached(const LogPosition& target) const {
    // An empty target is reached by any position, and streams that only this side has are ignored.
    return std::all_of(target.streams_.begin(), target.streams_.end(), [&](const auto& stream) {
        const auto it = streams_.find(stream.first);
        return it != streams_.end() && it->second >= stream.second;
    });
}

}  // namespace kelstats::db::replicas
