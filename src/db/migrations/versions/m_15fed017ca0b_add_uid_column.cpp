// The governor history used to name accounts by user name; it now names them by uid. The old
// table is moved aside, the new one created, the rows copied page by page with each user name
// translated, and the old table dropped.
#include <fmt/format.h>

#include <array>
#include <charconv>
#include <functional>
#include <unordered_map>
#include <utility>

#include "core/log.hpp"
#include "core/text.hpp"
#include "db/migrations/catalogue.hpp"
#include "db/migrations/introspection.hpp"
#include "db/migrations/versions/versions.hpp"
#include "db/uid_lookup.hpp"

namespace kelstats::db::migrations::versions::m_15fed017ca0b_add_uid_column {

namespace {

namespace log = core::log;

constexpr std::string_view kTable = "kel_stats2_history_gov";
constexpr std::string_view kSelectColumns =
    "ts, username, sum_cpu, sum_write, sum_read, limit_cpu_on_period_end, "
    "limit_read_on_period_end, limit_write_on_period_end, cause_of_restrict, server_id";
constexpr std::string_view kInsertColumns[] = {"ts",
                                               "uid",
                                               "server_id",
                                               "sum_cpu",
                                               "sum_write",
                                               "sum_read",
                                               "limit_cpu_on_period_end",
                                               "limit_read_on_period_end",
                                               "limit_write_on_period_end",
                                               "cause_of_restrict"};
constexpr std::string_view kFloatColumns[] = {"sum_cpu", "sum_write", "sum_read"};
constexpr std::string_view kLimitColumns[] = {"limit_cpu_on_period_end", "limit_read_on_period_end",
                                              "limit_write_on_period_end", "cause_of_restrict"};

// Decimal notation with an optional sign and exponent, or the words for infinity and
// not-a-number.
std::optional<double> parse_f64(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') {
            return std::nullopt;
        }
    }
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// A value read as a signed integer: a number the back end gave as one, else its text.
std::optional<std::int64_t> integer_at(const RowChunk& chunk, std::size_t row, std::size_t column) {
    const RowChunk::Number n = chunk.number(row, column);
    if (n.kind == RowChunk::Number::Kind::Integer) {
        return n.integer;
    }
    return core::parse_integer<std::int64_t>(chunk.at(row, column));
}

// A value read as a floating-point number: a real the back end gave as one, else its text.
std::optional<double> real_at(const RowChunk& chunk, std::size_t row, std::size_t column) {
    const RowChunk::Number n = chunk.number(row, column);
    if (n.kind == RowChunk::Number::Kind::Real) {
        return n.real;
    }
    return parse_f64(chunk.at(row, column));
}

// Where each wanted column stands in a chunk (names compared ignoring ASCII case), or
// nothing when the chunk lacks it.
struct ColumnPositions {
    std::optional<std::size_t> ts, username, server_id;
    std::array<std::optional<std::size_t>, 3> floats;
    std::array<std::optional<std::size_t>, 4> limits;

    explicit ColumnPositions(const std::vector<std::string>& columns) {
        const auto find = [&](std::string_view name) -> std::optional<std::size_t> {
            for (std::size_t i = 0; i < columns.size(); ++i) {
                if (core::eq_ignore_ascii_case(columns[i], name)) {
                    return i;
                }
            }
            return std::nullopt;
        };
        ts = find("ts");
        username = find("username");
        server_id = find("server_id");
        for (std::size_t i = 0; i < floats.size(); ++i) {
            floats[i] = find(kFloatColumns[i]);
        }
        for (std::size_t i = 0; i < limits.size(); ++i) {
            limits[i] = find(kLimitColumns[i]);
        }
    }
};

// The copy's state across chunks: the uid found per (user name, server id), -1 for none, and
// the counters.
class Copier {
  public:
    Copier(Engine& engine, std::string_view server_id, UserTable user_table)
        : engine_(engine), server_id_(server_id), user_table_(user_table) {}

    // Appends the INSERT values of the chunk's rows that are not skipped to `values`; a
    // failing look-up ends it.
    // With `sequence`, each row's values start with its number in reading order.
    tl::expected<void, Error> convert(const RowChunk& chunk, std::vector<SqlParam>& values,
                                      std::int64_t* sequence = nullptr) {
        const ColumnPositions at(chunk.columns);
        for (std::size_t row = 0; row < chunk.rows; ++row) {
            if (!at.username || !at.server_id) {
                ++skipped;
                continue;
            }
            const std::string_view username = chunk.at(row, *at.username);
            const std::string_view server_id = chunk.at(row, *at.server_id);
            const auto found = cached_uid(username, server_id);
            if (!found) {
                return tl::unexpected(found.error());
            }
            const std::int64_t uid = *found;
            if (uid <= 0) {
                ++skipped;
                continue;
            }
            if (sequence != nullptr) {
                values.push_back(SqlParam::Int((*sequence)++));
            }
            const auto ts = at.ts ? integer_at(chunk, row, *at.ts) : std::nullopt;
            values.push_back(SqlParam::Int(ts.value_or(0)));
            values.push_back(SqlParam::Int(uid));
            values.push_back(SqlParam::Text(std::string(server_id)));
            for (const auto& column : at.floats) {
                const auto v = column ? real_at(chunk, row, *column) : std::nullopt;
                values.push_back(v ? SqlParam::Float(*v) : SqlParam::Nothing());
            }
            for (const auto& column : at.limits) {
                const auto v = column ? integer_at(chunk, row, *column) : std::nullopt;
                values.push_back(v ? SqlParam::Int(*v) : SqlParam::Nothing());
            }
        }
        return {};
    }

    std::uint64_t copied = 0;
    std::uint64_t skipped = 0;

  private:
    tl::expected<std::int64_t, Error> cached_uid(std::string_view username,
                                                 std::string_view server_id) {
        // One key per pair without allocating per row: the user name's length, the name, then
        // the server identifier, so that no two pairs share a key.
        const std::size_t length = username.size();
        key_.assign(reinterpret_cast<const char*>(&length), sizeof length);
        key_.append(username);
        key_.append(server_id);
        if (auto it = uid_cache_.find(key_); it != uid_cache_.end()) {
            return it->second;
        }
        auto found = username_to_uid(engine_, username, server_id, server_id_, user_table_);
        if (!found) {
            return tl::unexpected(std::move(found.error()));
        }
        std::int64_t uid = -1;
        if (*found && **found > 0) {
            uid = **found;
        } else {
            log::warn(LOG_TARGET, "Can't obtain uid for user during history_gov migration",
                      {log::display("username", username), log::display("server_id", server_id)});
        }
        uid_cache_.emplace(key_, uid);
        return uid;
    }

    Engine& engine_;
    std::string_view server_id_;
    UserTable user_table_;
    std::unordered_map<std::string, std::int64_t> uid_cache_;  // (user name, server id) → uid
    std::string key_;
};

// Reads the old table in the first attempt's order, a page at a time, converting each page
// and handing its values to `store`, with the first attempt's progress records.
tl::expected<void, Error> copy_pages(
    Engine& engine, const std::string& old_table, std::size_t page_size, Copier& copier,
    std::int64_t* sequence,
    const std::function<tl::expected<std::uint64_t, Error>(std::span<const SqlParam>)>& store) {
    std::vector<SqlParam> values;
    return engine.read_in_chunks(
        fmt::format("SELECT {} FROM {} ORDER BY ts, username, server_id", kSelectColumns,
                    old_table),
        page_size, [&](const RowChunk& page) -> tl::expected<void, Error> {
            values.clear();
            if (auto converted = copier.convert(page, values, sequence); !converted) {
                return converted;
            }
            auto stored = store(values);
            if (!stored) {
                return tl::unexpected(stored.error());
            }
            copier.copied += values.size() / (std::size(kInsertColumns) + (sequence ? 1 : 0));
            if (page.rows == page_size) {
                log::info(
                    LOG_TARGET, "history_gov migration (15fed017ca0b) progress",
                    {log::number("copied", copier.copied), log::number("skipped", copier.skipped)});
            }
            return {};
        });
}

// Where a conversion that stopped part-way is finished: the set-aside rows, converted as a
// first attempt would, wait here with their reading order before they are compared with the
// new table.
constexpr std::string_view kStaging = "kel_stats2_history_gov_resume";
constexpr ColumnDef kStagingColumns[] = {
    {"seq", SqlType::BigInt, true},
    {"ts", SqlType::Integer, true},
    {"uid", SqlType::Integer, true},
    {"server_id", SqlType::Varchar255, true},
    {"sum_cpu", SqlType::Floating},
    {"sum_write", SqlType::Floating},
    {"sum_read", SqlType::Floating},
    {"limit_cpu_on_period_end", SqlType::Integer},
    {"limit_read_on_period_end", SqlType::Integer},
    {"limit_write_on_period_end", SqlType::Integer},
    {"cause_of_restrict", SqlType::Integer},
};
// Keyed so that rows arriving in reading order append, and the first row of a key is found
// by an index probe: no sort of the whole table, whose memory SQLite would hold.
constexpr std::string_view kStagingKey[] = {"ts", "uid", "server_id", "seq"};
constexpr std::string_view kStagingInsertColumns[] = {"seq",
                                                      "ts",
                                                      "uid",
                                                      "server_id",
                                                      "sum_cpu",
                                                      "sum_write",
                                                      "sum_read",
                                                      "limit_cpu_on_period_end",
                                                      "limit_read_on_period_end",
                                                      "limit_write_on_period_end",
                                                      "cause_of_restrict"};

// `a` and `b` hold the same value, NULL included.
std::string same_value(DbKind kind, const std::string& a, const std::string& b) {
    switch (kind) {
        case DbKind::Sqlite:
            return a + " IS " + b;
        case DbKind::Mysql:
            return a + " <=> " + b;
        case DbKind::Postgresql:
            return a + " IS NOT DISTINCT FROM " + b;
    }
    return a + " = " + b;
}

std::string column_list(std::string_view prefix) {
    std::string list;
    for (const std::string_view column : kInsertColumns) {
        list += list.empty() ? "" : ", ";
        list += prefix;
        list += column;
    }
    return list;
}

// A first attempt stopped after moving the old table aside (a full disk, a killed server or
// tool, a duplicate key, or an earlier release that took the new table for the finished
// one). Every set-aside row is converted again; those whose key the new table lacks are
// added, in reading order (the first of several rows with one key wins, as it would have),
// and the rest are told apart by their values: already converted, or in conflict. The set-aside
// table goes only when no row is in conflict.
tl::expected<void, Error> finish_interrupted(Engine& engine, const UpgradeContext& context,
                                             const std::string& old_table, UserTable users) {
    log::info(LOG_TARGET, "history_gov migration (15fed017ca0b) was interrupted; finishing it",
              {log::display("table", old_table)});
    const DbKind kind = engine.kind();
    const TableDef staging{kStaging, kStagingColumns, kStagingKey, {}, 0};
    for (const std::string& sql :
         {fmt::format("DROP TABLE IF EXISTS {}", kStaging), create_table_sql(staging, kind)}) {
        if (auto r = engine.execute(sql); !r) {
            return tl::unexpected(r.error());
        }
    }

    Copier copier(engine, context.server_id, users);
    std::int64_t sequence = 0;
    auto staged = copy_pages(engine, old_table, context.page_size, copier, &sequence,
                             [&](std::span<const SqlParam> values) {
                                 return engine.insert_rows(kStaging, kStagingInsertColumns, values);
                             });
    if (!staged) {
        return staged;
    }

    const std::string key_match = "g.ts = f.ts AND g.uid = f.uid AND g.server_id = f.server_id";
    auto added = engine.execute(fmt::format(
        "INSERT INTO {0} ({1}) SELECT {2} FROM {3} f LEFT JOIN {0} g ON {4} WHERE g.ts IS NULL "
        "AND NOT EXISTS (SELECT 1 FROM {3} e WHERE e.ts = f.ts AND e.uid = f.uid AND "
        "e.server_id = f.server_id AND e.seq < f.seq)",
        kTable, column_list(""), column_list("f."), kStaging, key_match));
    if (!added) {
        return tl::unexpected(added.error());
    }
    std::string same = key_match;
    for (const std::string_view column : kInsertColumns) {
        same +=
            " AND " + same_value(kind, fmt::format("g.{}", column), fmt::format("f.{}", column));
    }
    auto matching = engine.fetch_i64(
        fmt::format("SELECT COUNT(*) FROM {} f JOIN {} g ON {}", kStaging, kTable, same));
    if (!matching) {
        return tl::unexpected(matching.error());
    }
    const std::uint64_t in_place = static_cast<std::uint64_t>(*matching);
    const std::uint64_t conflicting = copier.copied - std::min(in_place, copier.copied);
    const std::uint64_t already = in_place - std::min(*added, in_place);

    if (auto r = engine.execute(fmt::format("DROP TABLE {}", kStaging)); !r) {
        return tl::unexpected(r.error());
    }
    if (conflicting == 0) {
        if (auto r = engine.execute(fmt::format("DROP TABLE {}", old_table)); !r) {
            return tl::unexpected(r.error());
        }
    } else {
        log::warn(LOG_TARGET,
                  "history_gov migration (15fed017ca0b): rows whose key the new table already "
                  "holds with other values were not placed; the set-aside table is kept",
                  {log::display("table", old_table), log::number("rows", conflicting)});
    }
    log::info(LOG_TARGET, "history_gov migration (15fed017ca0b) complete",
              {log::number("copied", *added), log::number("already_converted", already),
               log::number("skipped", copier.skipped)});
    return {};
}

}  // namespace

tl::expected<void, Error> upgrade(Engine& engine, const UpgradeContext& context) {
    const std::string_view server_id = context.server_id;
    const std::size_t page_size = context.page_size;
    const std::string old_table = std::string(kTable) + std::string(OLD_TABLE_SUFFIX);

    auto exists = table_exists(engine, kTable);
    if (!exists) {
        return tl::unexpected(exists.error());
    }
    auto set_aside = table_exists(engine, old_table);
    if (!set_aside) {
        return tl::unexpected(set_aside.error());
    }
    if (*set_aside) {
        auto has_users = table_exists(engine, "kel_stats2_user");
        if (!has_users) {
            return tl::unexpected(has_users.error());
        }
        // Stopped between moving the old table aside and creating the new one.
        if (!*exists) {
            if (auto r = ensure_table(engine, table_def(kTable)); !r) {
                return r;
            }
        }
        return finish_interrupted(engine, context, old_table,
                                  *has_users ? UserTable::Present : UserTable::Absent);
    }
    if (!*exists) {
        log::info(LOG_TARGET, "history_gov absent — creating at post-migration shape (ZAVT-4385)",
                  {log::display("table", kTable)});
        return ensure_table(engine, table_def(kTable));
    }
    auto has_username = column_exists(engine, kTable, "username");
    if (!has_username) {
        return tl::unexpected(has_username.error());
    }
    if (!*has_username) {
        log::info(LOG_TARGET,
                  "history_gov already lacks `username` — migration 15fed017ca0b already applied",
                  {log::display("table", kTable)});
        return {};
    }

    // Asked before anything moves, so that its failure leaves the database as it was.
    auto has_users = table_exists(engine, "kel_stats2_user");
    if (!has_users) {
        return tl::unexpected(has_users.error());
    }

    if (auto r = engine.execute(fmt::format("ALTER TABLE {} RENAME TO {}", kTable, old_table));
        !r) {
        return tl::unexpected(r.error());
    }
    if (auto r = ensure_table(engine, table_def(kTable)); !r) {
        return r;
    }

    // The old table is read once, in order, a page at a time; each page is copied in one
    // transaction, since a commit per row would wait for the disk once per row.
    Copier copier(engine, server_id, *has_users ? UserTable::Present : UserTable::Absent);
    auto copied = copy_pages(engine, old_table, page_size, copier, nullptr,
                             [&](std::span<const SqlParam> values) {
                                 return engine.insert_rows(kTable, kInsertColumns, values);
                             });
    if (!copied) {
        return copied;
    }

    if (auto r = engine.execute(fmt::format("DROP TABLE {}", old_table)); !r) {
        return tl::unexpected(r.error());
    }
    log::info(LOG_TARGET, "history_gov migration (15fed017ca0b) complete",
              {log::number("copied", copier.copied), log::number("skipped", copier.skipped)});
    return {};
}

}  // namespace kelstats::db::migrations::versions::m_15fed017ca0b_add_uid_column
