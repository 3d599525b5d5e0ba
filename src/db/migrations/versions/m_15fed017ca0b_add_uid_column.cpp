// The governor history used to name accounts by user name; it now names them by uid. The old
// table is moved aside, the new one created, the rows copied page by page with each user name
// translated, and the old table dropped.
#include <fmt/format.h>

#include <charconv>
#include <map>
#include <utility>

#include "core/log.hpp"
#include "core/text.hpp"
#include "db/migrations/introspection.hpp"
#include "db/migrations/versions/versions.hpp"
#include "db/uidconverter.hpp"

namespace kelstats::db::migrations::versions::m_15fed017ca0b_add_uid_column {

namespace {

namespace log = core::log;

constexpr std::string_view kTable = "kel_stats2_history_gov";
constexpr std::string_view kSelectColumns =
    "ts, username, sum_cpu, sum_write, sum_read, limit_cpu_on_period_end, "
    "limit_read_on_period_end, limit_write_on_period_end, cause_of_restrict, server_id";
constexpr std::string_view kInsertColumns =
    "ts, uid, server_id, sum_cpu, sum_write, sum_read, limit_cpu_on_period_end, "
    "limit_read_on_period_end, limit_write_on_period_end, cause_of_restrict";
constexpr std::string_view kFloatColumns[] = {"sum_cpu", "sum_write", "sum_read"};
constexpr std::string_view kLimitColumns[] = {"limit_cpu_on_period_end", "limit_read_on_period_end",
                                              "limit_write_on_period_end", "cause_of_restrict"};

const std::string* column(const TextRow& row, std::string_view name) {
    for (const auto& [column_name, value] : row) {
        if (core::eq_ignore_ascii_case(column_name, name)) {
            return &value;
        }
    }
    return nullptr;
}

// A signed decimal with an optional sign; anything else is no number.
std::optional<std::int64_t> parse_i64(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') {
            return std::nullopt;
        }
    }
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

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

SqlParam limit_param(const TextRow& row, std::string_view name) {
    const std::string* text = column(row, name);
    const auto value = text != nullptr ? parse_i64(*text) : std::nullopt;
    return value ? SqlParam::Int(*value) : SqlParam::Nothing();
}

SqlParam float_param(const TextRow& row, std::string_view name) {
    const std::string* text = column(row, name);
    const auto value = text != nullptr ? parse_f64(*text) : std::nullopt;
    return value ? SqlParam::Float(*value) : SqlParam::Nothing();
}

// The copy's state across pages: the uid found per (user name, server id), -1 for none, and
// the counters.
class Copier {
  public:
    Copier(Engine& engine, std::string_view server_id) : engine_(engine), server_id_(server_id) {}

    // The INSERT parameters of one old row, or nothing when the row is skipped.
    std::optional<std::vector<SqlParam>> convert(const TextRow& row) {
        const std::string* username = column(row, "username");
        const std::string* server_id = column(row, "server_id");
        if (username == nullptr || server_id == nullptr) {
            ++skipped;
            return std::nullopt;
        }
        const std::int64_t uid = cached_uid(*username, *server_id);
        if (uid <= 0) {
            ++skipped;
            return std::nullopt;
        }
        const std::string* ts_text = column(row, "ts");
        const auto ts = ts_text != nullptr ? parse_i64(*ts_text) : std::nullopt;
        std::vector<SqlParam> params;
        params.reserve(10);
        params.push_back(SqlParam::Int(ts.value_or(0)));
        params.push_back(SqlParam::Int(uid));
        params.push_back(SqlParam::Text(*server_id));
        for (std::string_view name : kFloatColumns) {
            params.push_back(float_param(row, name));
        }
        for (std::string_view name : kLimitColumns) {
            params.push_back(limit_param(row, name));
        }
        return params;
    }

    std::uint64_t copied = 0;
    std::uint64_t skipped = 0;

  private:
    std::int64_t cached_uid(const std::string& username, const std::string& server_id) {
        auto key = std::make_pair(username, server_id);
        if (auto it = uid_cache_.find(key); it != uid_cache_.end()) {
            return it->second;
        }
        std::int64_t uid = -1;
        if (auto found = username_to_uid(engine_, username, server_id, server_id_);
            found && *found > 0) {
            uid = *found;
        } else {
            log::warn(LOG_TARGET, "Can't obtain uid for user during history_gov migration",
                      {log::display("username", username), log::display("server_id", server_id)});
        }
        uid_cache_.emplace(std::move(key), uid);
        return uid;
    }

    Engine& engine_;
    std::string_view server_id_;
    std::map<std::pair<std::string, std::string>, std::int64_t> uid_cache_;
};

}  // namespace

tl::expected<void, Error> upgrade(Engine& engine, std::string_view server_id,
                                  std::size_t page_size) {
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

    if (auto r = engine.execute(fmt::format("ALTER TABLE {} RENAME TO {}", kTable, old_table));
        !r) {
        return tl::unexpected(r.error());
    }
    if (auto r = ensure_table(engine, table_def(kTable)); !r) {
        return r;
    }

    std::string placeholders;
    for (int i = 1; i <= 10; ++i) {
        placeholders += (i == 1 ? "" : ", ") + engine.placeholder(i);
    }
    const std::string insert =
        fmt::format("INSERT INTO {} ({}) VALUES ({})", kTable, kInsertColumns, placeholders);

    Copier copier(engine, server_id);
    for (std::size_t offset = 0;;) {
        auto page = engine.fetch_rows(
            fmt::format("SELECT {} FROM {} ORDER BY ts, username, server_id LIMIT {} OFFSET {}",
                        kSelectColumns, old_table, page_size, offset));
        if (!page) {
            return tl::unexpected(page.error());
        }
        if (page->empty()) {
            break;
        }
        std::vector<std::vector<SqlParam>> rows;
        rows.reserve(page->size());
        for (const TextRow& row : *page) {
            if (auto params = copier.convert(row)) {
                rows.push_back(std::move(*params));
            }
        }
        // One transaction per page: committing every row on its own would wait for the disk
        // once per row.
        if (auto inserted = engine.execute_batch(insert, rows); !inserted) {
            return tl::unexpected(inserted.error());
        }
        copier.copied += rows.size();
        offset += page->size();
        if (page->size() < page_size) {
            break;
        }
        log::info(LOG_TARGET, "history_gov migration (15fed017ca0b) progress",
                  {log::number("copied", copier.copied), log::number("skipped", copier.skipped)});
    }

    if (auto r = engine.execute(fmt::format("DROP TABLE {}", old_table)); !r) {
        return tl::unexpected(r.error());
    }
    log::info(LOG_TARGET, "history_gov migration (15fed017ca0b) complete",
              {log::number("copied", copier.copied), log::number("skipped", copier.skipped)});
    return {};
}

}  // namespace kelstats::db::migrations::versions::m_15fed017ca0b_add_uid_column
