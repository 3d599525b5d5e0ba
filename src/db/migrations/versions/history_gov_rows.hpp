// The governor history's rows converted one by one in the tool, as the old table is read: the
// value rules for every column, the uid of each (user name, server id) pair, and the counters.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <tl/expected.hpp>

#include "db/engine.hpp"
#include "db/migrations/history_gov/uid_lookup.hpp"
#include "db/sharing/patience.hpp"
#include "db/sharing/writer_turns.hpp"
#include "db/sql/row_chunk.hpp"
#include "db/sql/sql.hpp"

namespace kelstats::db::migrations::versions::m_15fed017ca0b_add_uid_column {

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

// The insert columns joined by ", ", each after `prefix`.
std::string column_list(std::string_view prefix);

// Drops the set-aside old table once all its rows are accounted for, waiting for its locks as
// `lock_waits` says (a dump may hold it).
tl::expected<void, Error> drop_set_aside(Engine& engine, const std::string& old_table,
                                         const TableLockPatience& lock_waits);

// The copy's state across pages: the uid found per (user name, server id), -1 for none, and
// the counters.
class Copier {
  public:
    Copier(Engine& engine, std::string_view server_id, UserTable user_table)
        : turns(engine), engine_(engine), server_id_(server_id), user_table_(user_table) {}

    // Appends the INSERT values of the chunk's rows that are not skipped to `values`; a
    // failing look-up ends it.
    // With `sequence`, each row's values start with its number in reading order.
    tl::expected<void, Error> convert(const RowChunk& chunk, std::vector<SqlParam>& values,
                                      std::int64_t* sequence = nullptr);

    // The uid of a pair, looked up the first time it is met (with the WARN when it has none),
    // -1 for none.
    tl::expected<std::int64_t, Error> uid_of(std::string_view username, std::string_view server_id);
    // The same without the WARN, which waits for `tell_unknown` or the pair's next `uid_of`:
    // for a copy that looks pairs up before it meets their rows.
    tl::expected<std::int64_t, Error> uid_quietly(std::string_view username,
                                                  std::string_view server_id);
    // Writes the WARN of a pair looked up quietly without a uid, unless written already.
    void tell_unknown(std::string_view username, std::string_view server_id);

    // Counts the old table's rows, once, for the progress records, and starts their clock.
    tl::expected<void, Error> count_total(const std::string& old_table);
    // The same for a count made while reading the old table for something else.
    void set_total(std::uint64_t rows);
    std::optional<std::uint64_t> total() const { return total_; }
    // The progress record: rows copied and skipped, and with the total, the share done and
    // the time left at the rate so far.
    void report_progress() const;

    std::uint64_t copied = 0;
    std::uint64_t skipped = 0;
    // Every path of the copy lets the service's writers in between its transactions.
    WriterTurns turns;

  private:
    struct Known {
        std::int64_t uid;   // -1 for none
        bool warn_pending;  // none, and not told yet
    };
    tl::expected<Known*, Error> look_up(std::string_view username, std::string_view server_id);

    Engine& engine_;
    std::optional<std::uint64_t> total_;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    std::string_view server_id_;
    UserTable user_table_;
    std::unordered_map<std::string, Known> uid_cache_;  // (user name, server id) → uid
    std::string key_;
};

// SQLite keeps the tool's temporary data in memory, where sorting an old table that lacks the
// index giving the order would hold hundreds of megabytes: for `work` it goes to a file.
tl::expected<void, Error> with_temp_on_disk(Engine& engine,
                                            const std::function<tl::expected<void, Error>()>& work);

// Reads `select` (expressions over `staged`, a list of the old table's columns that holds ts,
// username and server_id) of the old table's rows that `where` selects (all when empty), in
// reading order (ts, username, server_id) from position `offset` on, `chunk_rows` at a time;
// `consume` may write meanwhile. An SQLite reader keeps every other writer of the database from
// committing for as long as it reads, so there the rows are first copied, a slice of the table
// per statement, into a table of the connection's own temporary database, and read from that.
tl::expected<void, Error> read_in_reading_order(Engine& engine, const std::string& old_table,
                                                std::string_view staged, std::string_view select,
                                                std::string_view where, std::uint64_t offset,
                                                std::size_t chunk_rows,
                                                const Engine::ChunkConsumer& consume);

// Reads the old table's rows that `where` selects (all when empty) in the first attempt's
// order from reading position `offset` on, a page at a time, converting each page and handing
// its values to `store`, with the first attempt's progress records.
tl::expected<void, Error> copy_pages(
    Engine& engine, const std::string& old_table, std::string_view where, std::uint64_t offset,
    std::size_t page_size, Copier& copier, std::int64_t* sequence,
    const std::function<tl::expected<std::uint64_t, Error>(std::span<const SqlParam>)>& store);

}  // namespace kelstats::db::migrations::versions::m_15fed017ca0b_add_uid_column
