// The tool's own copy of the governor history: the old table read once, in reading order, a
// page at a time, each page converted in the tool and stored in one transaction (a commit per
// row would wait for the disk once per row). The reference every other path ends as.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "db/migrations/history_gov/conversion.hpp"

namespace kelstats::db::migrations::history_gov {

// Stores a page's converted values (kInsertColumns' order, a row after another), which it may
// take; gives the rows stored.
using PageStore = std::function<tl::expected<std::uint64_t, Error>(std::vector<SqlParam>& values)>;

// Copies the old rows that `where` selects (all when empty) from reading position `offset` on
// through `store`, with the progress records.
[[nodiscard]] tl::expected<void, Error> copy_pages(Conversion& conversion, std::string_view where,
                                                   std::uint64_t offset, const PageStore& store);

// The store into the new table.
PageStore into_new_table(Engine& engine);

}  // namespace kelstats::db::migrations::history_gov
