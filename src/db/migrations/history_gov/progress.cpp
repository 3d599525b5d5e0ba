/*
 * Keeps the running counts of a copy and logs them with an estimate of the time left. Without a
 * total, the share done and the estimate are left out; setting the total also restarts the clock
 * that the estimate rests on.
 */
#include "db/migrations/history_gov/progress.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/try.hpp"
#include "db/migrations/history_gov/tables.hpp"

namespace kelstats::db::migrations::history_gov {

namespace log = core::log;

void Progress::go_back_to(std::uint64_t position, std::uint64_t taken_back) {
    // Copied is lowered first because skipped is derived from it, and the clamps keep both
    // unsigned counts from wrapping. With 90 copied, 30 taken back and position 100, copied
    // becomes 60 and skipped 40.
    copied_ -= std::min(taken_back, copied_);
    skipped_ = position - std::min(position, copied_);
}

tl::expected<void, Error> Progress::count_total(Engine& engine, const std::string& old_table) {
    TRY_ASSIGN(const std::int64_t counted,
               engine.fetch_i64(fmt::format("SELECT COUNT(*) FROM {}", old_table)));
    set_total(static_cast<std::uint64_t>(std::max<std::int64_t>(counted, 0)));
    return {};
}

void Progress::set_total(std::uint64_t rows) {
    total_ = rows;
    started_ = std::chrono::steady_clock::now();
}

void Progress::report() const {
    std::vector<log::Field> fields = {log::number("copied", copied_),
                                      log::number("skipped", skipped_)};
    if (total_) {
        // Capped at the total, so that the subtraction below cannot wrap if more rows are handled
        // than were counted.
        const std::uint64_t done = std::min(copied_ + skipped_, *total_);
        fields.push_back(log::number("total", *total_));
        fields.push_back(log::number("done_percent", *total_ == 0 ? 100 : done * 100 / *total_));
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
        // Before the first row there is no rate to divide by. Later, 30 seconds for 25 of 100 rows
        // gives 30 * 75 / 25 = 90 seconds left.
        if (done > 0) {
            const double left =
                elapsed * static_cast<double>(*total_ - done) / static_cast<double>(done);
            fields.push_back(
                log::number("seconds_left", static_cast<std::uint64_t>(std::llround(left))));
        }
    }
    // Only once there was a wait: a copy that never waited reports as it always has.
    if (replica_wait_ > std::chrono::steady_clock::duration::zero()) {
        fields.push_back(log::decimal("replica_wait_seconds",
                                      std::chrono::duration<double>(replica_wait_).count(), 1));
    }
    log::info(LOG_TARGET, "history_gov migration (15fed017ca0b) progress", fields);
}

}  // namespace kelstats::db::migrations::history_gov
