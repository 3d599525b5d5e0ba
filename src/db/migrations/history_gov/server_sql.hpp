// The statements of the server's copy, over the old table `o`, the new table `g` and the
// uids of a UidSource: the value rules of the tool (row_conversion.hpp) in each back end's SQL.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/migrations/history_gov/dialect.hpp"
#include "db/migrations/history_gov/uid_source.hpp"

namespace kelstats::db::migrations::history_gov {

// The time stamps after `lower` up to `upper`, a missing side bounded by `span` where it can
// be, the columns qualified by `prefix`.
std::string ts_range(std::string_view prefix, std::optional<std::int64_t> lower,
                     std::optional<std::int64_t> upper, const TsSpan& span);

class ServerSql {
  public:
    ServerSql(const Dialect& dialect, const UidSource& uids, const std::string& old_table)
        : dialect_(dialect), uids_(uids), old_table_(old_table) {}

    // Inserts the converted rows of `range` as the tool's pages would, failing on a key the
    // new table already holds (in any order: a range goes in whole or not at all). Where each
    // row's types decide, a row the server cannot convert exactly makes it fail too (its NULL
    // time stamp breaks the NOT NULL key), so that the caller hands the rest to the tool;
    // elsewhere such rows have been ruled out before.
    std::string insert_first(const std::string& range) const;
    // Removes from the new table the rows converted from the old rows at reading positions
    // [`from`, `from` + `count`): what a copy that goes back to a page boundary takes back.
    std::string take_back(std::uint64_t from, std::uint64_t count) const;

    // Inserts the converted rows of `range`, in reading order, leaving every key the new
    // table already holds as it is.
    std::string insert(const std::string& range) const;
    // Inserts the converted rows of `range` into a new table that holds none of its keys,
    // failing as a whole where two of them share a key.
    std::string insert_fresh(const std::string& range) const;
    // Counts over `range`: its rows, those the server converts, those whose key the new table
    // holds, those whose very values it holds, and those left to the tool. `new_range` is the
    // same range over `g`: a join through equal time stamps does not carry the old side's
    // range over, and PostgreSQL would otherwise read the whole new table for every range.
    // The uid is asked of every row, those left to the tool included: so a function meets
    // every user of the range.
    std::string count(const std::string& range, const std::string& new_range) const;
    // The same for a range of which the new table holds no row.
    std::string count_fresh(const std::string& range) const;
    // Whether the new table holds a row of `new_range`: 1 or 0.
    std::string holds_any(const std::string& new_range) const;

  private:
    // The new table's value of `column`, from the old row `o`.
    std::string value(std::string_view column) const;
    // All of them, in kInsertColumns' order.
    std::string values() const;
    // The new table's row `g` holds the value `column` converts to.
    std::string holds(std::string_view column) const;
    // The old row `o` converts: the server converts it, and its pair has a uid.
    std::string converts() const;

    const Dialect& dialect_;
    const UidSource& uids_;
    const std::string& old_table_;
};

}  // namespace kelstats::db::migrations::history_gov
