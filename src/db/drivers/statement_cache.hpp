// The prepared statements a connection keeps for reuse, keyed by their SQL text (and whatever
// else tells two preparations apart on that back end). `Owned` owns one statement and closes
// it when it goes, so the cache and every connection holding one move by default.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "db/sql/sql.hpp"

namespace kelstats::db {

template <typename Owned>
class StatementCache {
  public:
    // Statements with parameters are the ones a run executes many times (a page of rows, one
    // look-up per user); the rest run once, and keeping them would only hold server memory.
    static bool worth_keeping(std::span<const SqlParam> params) { return !params.empty(); }

    // The kept statement for `key`, or null.
    const Owned* find(std::string_view key) const {
        const auto it = statements_.find(key);
        return it == statements_.end() ? nullptr : &it->second;
    }

    const Owned& keep(std::string key, Owned statement) {
        return statements_.insert_or_assign(std::move(key), std::move(statement)).first->second;
    }

    std::size_t size() const { return statements_.size(); }

  private:
    std::map<std::string, Owned, std::less<>> statements_;
};

}  // namespace kelstats::db
