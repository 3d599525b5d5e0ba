// PostgreSQL's streaming standbys, as the primary reports them in pg_stat_replication. The
// copy paces itself by what each has received and flushed, not by what it has replayed: a
// standby that applies the log late on purpose (recovery_min_apply_delay) has it safe all the
// same, and waiting for its replay would hold the copy for the whole delay.
#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "db/engine/engine.hpp"
#include "db/replicas/replicas.hpp"

namespace kelstats::db::replicas {

namespace {

namespace log = core::log;

// Logical replication's senders are left out: a subscriber confirms what it has taken at its
// own pace, which says nothing about a copy of the server.
constexpr std::string_view kStandbys =
    "SELECT coalesce(nullif(application_name, ''), 'standby') || ' at ' || "
    "coalesce(host(client_addr), 'local socket'), (flush_lsn - '0/0')::int8 "
    "FROM pg_stat_replication r WHERE state = 'streaming' AND NOT EXISTS "
    "(SELECT 1 FROM pg_replication_slots s WHERE s.active_pid = r.pid "
    "AND s.slot_type = 'logical')";

class PostgresStandbys final : public Replicas {
  public:
    [[nodiscard]] tl::expected<LogPosition, Error> written(Engine& primary) override {
        return primary.fetch_i64("SELECT (pg_current_wal_lsn() - '0/0')::int8")
            .map([](std::int64_t lsn) {
                return LogPosition::single(static_cast<std::uint64_t>(lsn));
            });
    }

    std::vector<Reading> read(Engine& primary) override {
        std::vector<Reading> readings;
        auto rows = primary.fetch_rows(kStandbys);
        if (!rows) {
            if (!failed_) {
                log::debug(LOG_TARGET, "The standbys' positions cannot be read",
                           {log::display("reason", rows.error().display())});
                failed_ = true;
            }
            return readings;
        }
        for (const TextRow& row : *rows) {
            // Hidden from a user without pg_monitor; said when the standbys were first read.
            const auto flushed = core::parse_integer<std::uint64_t>(row.at(1).second);
            if (flushed) {
                readings.push_back({row.at(0).second, LogPosition::single(*flushed)});
            }
        }
        return readings;
    }

  private:
    bool failed_ = false;
};

}  // namespace

std::unique_ptr<Replicas> postgres_standbys(Engine& primary) {
    auto counted = primary.fetch_rows(
        "SELECT count(*), count(flush_lsn) FROM pg_stat_replication WHERE state = 'streaming' "
        "OR state IS NULL");
    if (!counted || counted->size() != 1 || counted->front().size() != 2) {
        log::debug(LOG_TARGET,
                   "The server's standbys cannot be seen; the copy does not wait for any",
                   {log::display("reason",
                                 counted ? std::string("no answer") : counted.error().display())});
        return nullptr;
    }
    const auto all = core::parse_integer<std::uint64_t>(counted->front()[0].second).value_or(0);
    const auto shown = core::parse_integer<std::uint64_t>(counted->front()[1].second).value_or(0);
    if (shown < all) {
        log::debug(LOG_TARGET,
                   "Some standbys' positions are not shown to this user (pg_monitor shows them); "
                   "the copy does not wait for those",
                   {log::number("hidden", all - shown)});
    }
    log::debug(LOG_TARGET, "The copy keeps the server's standbys within its lag bound",
               {log::number("streaming", shown)});
    // Kept even with none streaming now: one that connects during the copy is waited for too.
    return std::make_unique<PostgresStandbys>();
}

}  // namespace kelstats::db::replicas
