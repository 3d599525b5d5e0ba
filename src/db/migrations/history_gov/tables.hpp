// The tables of the governor history conversion and their columns: the old table, set aside
// under its revision's suffix, rows named by user name; the new one, rows named by uid.
#pragma once

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>

#include "db/migrations/revisions.hpp"

namespace kelstats::db::migrations::history_gov {

// The conversion's records go under its revision's origin.
inline constexpr std::string_view LOG_TARGET = versions::m_15fed017ca0b_add_uid_column::LOG_TARGET;

inline constexpr std::string_view kTable = "kel_stats2_history_gov";
inline constexpr std::string_view kSelectColumns =
    "ts, username, sum_cpu, sum_write, sum_read, limit_cpu_on_period_end, "
    "limit_read_on_period_end, limit_write_on_period_end, cause_of_restrict, server_id";
inline constexpr std::string_view kInsertColumns[] = {"ts",
                                                      "uid",
                                                      "server_id",
                                                      "sum_cpu",
                                                      "sum_write",
                                                      "sum_read",
                                                      "limit_cpu_on_period_end",
                                                      "limit_read_on_period_end",
                                                      "limit_write_on_period_end",
                                                      "cause_of_restrict"};
inline constexpr std::string_view kFloatColumns[] = {"sum_cpu", "sum_write", "sum_read"};
inline constexpr std::string_view kLimitColumns[] = {
    "limit_cpu_on_period_end", "limit_read_on_period_end", "limit_write_on_period_end",
    "cause_of_restrict"};

// The uid of every (user name, server id) pair that has one, for the server's joins.
inline constexpr std::string_view kUids = "kel_stats2_history_gov_uids";

inline bool is_float_column(std::string_view column) {
    return std::find(std::begin(kFloatColumns), std::end(kFloatColumns), column) !=
           std::end(kFloatColumns);
}

// The insert columns joined by ", ", each after `prefix`.
inline std::string column_list(std::string_view prefix) {
    std::string list;
    for (const std::string_view column : kInsertColumns) {
        list += list.empty() ? "" : ", ";
        list += prefix;
        list += column;
    }
    return list;
}

}  // namespace kelstats::db::migrations::history_gov
