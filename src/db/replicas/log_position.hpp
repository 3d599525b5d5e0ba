// How far a server has come through its primary's log: one sequence number per stream of it.
// PostgreSQL's WAL and a Galera cluster's writesets are one stream each; MariaDB numbers its
// transactions in one stream per replication domain.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>

namespace kelstats::db::replicas {

class LogPosition {
  public:
    LogPosition() = default;
    static LogPosition single(std::uint64_t number);
    // MariaDB's GTID list ("0-1-100,1-2-5", domain-server-sequence; empty: nothing yet), the
    // highest sequence of each domain; nothing when it is not one.
    static std::optional<LogPosition> parse_gtid_list(std::string_view text);

    // Whether a server this far has every transaction up to `target`: in each of the target's
    // streams, at least as far. Nothing is reached by being absent.
    bool reached(const LogPosition& target) const;
    bool empty() const { return streams_.empty(); }

  private:
    std::map<std::uint64_t, std::uint64_t> streams_;  // stream, its last sequence number
};

}  // namespace kelstats::db::replicas
