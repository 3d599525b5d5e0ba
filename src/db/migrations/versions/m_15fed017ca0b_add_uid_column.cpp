// The governor history used to name accounts by user name; it now names them by uid. The old
// table is moved aside, the new one created, the rows copied page by page with each user name
// translated, and the old table dropped.
#include <fmt/format.h>

#include <array>
#include <charconv>
#include <unordered_map>
#include <utility>

#include "core/log.hpp"
#include "core/text.hpp"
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
    tl::expected<void, Error> convert(const RowChunk& chunk, std::vector<SqlParam>& values) {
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

}  // namespace

tl::expected<void, Error> upgrade(Engine& engine, const UpgradeContext& context) {
    const std::string_view server_id = context.server_id;
    const std::size_t page_size = context.page_size;
    const std::string old_table = std::string(kTable) + std::string(OLD_TABLE_SUFFIX);

    auto exists = table_exists(engine, kTable);
    if (!exists) {
        return tl::unexpected(exists.error());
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
    std::vector<SqlParam> values;
    auto copied = engine.read_in_chunks(
        fmt::format("SELECT {} FROM {} ORDER BY ts, username, server_id", kSelectColumns,
                    old_table),
        page_size, [&](const RowChunk& page) -> tl::expected<void, Error> {
            values.clear();
            if (auto converted = copier.convert(page, values); !converted) {
                return converted;
            }
            if (auto inserted = engine.insert_rows(kTable, kInsertColumns, values); !inserted) {
                return tl::unexpected(inserted.error());
            }
            copier.copied += values.size() / std::size(kInsertColumns);
            if (page.rows == page_size) {
                log::info(
                    LOG_TARGET, "history_gov migration (15fed017ca0b) progress",
                    {log::number("copied", copier.copied), log::number("skipped", copier.skipped)});
            }
            return {};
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
