/*
 * Picks the server or the tool to convert the set-aside rows again, then derives the three
 * reported counts from the shared tally and the progress's converted rows.
 */
#include "db/migrations/history_gov/resume.hpp"

#include <algorithm>

#include "core/try.hpp"
#include "db/migrations/history_gov/resume_in_tool.hpp"
#include "db/migrations/history_gov/resume_on_server.hpp"

namespace kelstats::db::migrations::history_gov {

tl::expected<Resumed, Error> finish_interrupted(Conversion& conversion) {
    TRY_ASSIGN(const bool by_server,
               conversion.dialect.converts_columns(conversion.engine, conversion.old_table));
    Tally tally;
    if (by_server) {
        // The server's pass counts the rows as it reads their time stamps or users.
        TRY(resume_on_server(conversion, tally));
    } else {
        TRY(conversion.progress.count_total(conversion.engine, conversion.old_table));
        TRY(resume_in_tool(conversion, "", tally));
    }
    const std::uint64_t copied = conversion.progress.copied();
    Resumed resumed;
    resumed.added = tally.added;
    // `in_place` includes the rows added now: with 10 converted, 9 in place and 3 added, 6 were
    // already there and 1 conflicts. The `min` keeps the unsigned subtractions from wrapping.
    resumed.already = tally.in_place - std::min(tally.added, tally.in_place);
    resumed.conflicting = copied - std::min(tally.in_place, copied);
    return resumed;
}

}  // namespace kelstats::db::migrations::history_gov
