#include "db/migrations/versions/history_gov_rows.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <initializer_list>
#include <optional>
#include <utility>

#include "core/log.hpp"
#include "core/text.hpp"
#include "db/migrations/introspection.hpp"
#include "db/migrations/versions/versions.hpp"
#include "db/sharing/table_change.hpp"

namespace kelstats::db::migrations::versions::m_15fed017ca0b_add_uid_column {

namespace {

namespace log = core::log;

// Decimal notation with an optional sign and exponent, or the words for infinity and
// not-a-number.
std::optional<double> parse_f64(std::string_view text) {
    // std::from_chars takes no leading plus, so it is removed here. The sign after it has to be
    // refused by hand: "+1.5" gives 1.5, but "+-1.5" would otherwise be read as -1.5.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') {
            return std::nullopt;
        }
    }
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must take up the whole text, so "1.5x" gives nothing, as does a value beyond the
    // range of a double such as "1e999".
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// A value read as a signed integer: a number the back end gave as one, else its text.
std::optional<std::int64_t> integer_at(const RowChunk& chunk, std::size_t row, std::size_t column) {
    const RowChunk::Number n = chunk.number(row, column);
    // A real is not truncated here: it goes through its text like any other kind, and counts only
    // if that text parses as an integer.
    if (n.kind == RowChunk::Number::Kind::Integer) {
        return n.integer;
    }
    return core::parse_integer<std::int64_t>(chunk.at(row, column));
}

// A value read as a floating-point number: a real the back end gave as one, else its text.
std::optional<double> real_at(const RowChunk& chunk, std::size_t row, std::size_t column) {
    const RowChunk::Number n = chunk.number(row, column);
    // An integer kept in a floating-point column arrives with the other kind, and its text "5"
    // still gives 5.0.
    if (n.kind == RowChunk::Number::Kind::Real) {
        return n.real;
    }
    return parse_f64(chunk.at(row, column));
}

// Where each wanted column stands in a chunk (names compared ignoring ASCII case), or
// nothing when the chunk lacks it.
struct ColumnPositions {
    std::optional<std::size_t> ts, username, server_id;
    // Slot i belongs to kFloatColumns[i], and likewise for `limits` and kLimitColumns. The sizes
    // must equal the lengths of those lists, since the loops below run to the array's size and
    // index the list with it.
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

// Skips the first `offset` rows of a query, with no limit.
std::string offset_clause(DbKind kind, std::uint64_t offset) {
    // SQLite and MySQL accept OFFSET only after a LIMIT, so each gets the limit that cuts nothing
    // off: -1 for SQLite, the largest unsigned 64-bit number for MySQL. PostgreSQL takes OFFSET
    // alone.
    switch (kind) {
        case DbKind::Sqlite:
            return fmt::format(" LIMIT -1 OFFSET {}", offset);
        case DbKind::Mysql:
            return fmt::format(" LIMIT 18446744073709551615 OFFSET {}", offset);
        case DbKind::Postgresql:
            break;
    }
    return fmt::format(" OFFSET {}", offset);
}

}  // namespace

std::string column_list(std::string_view prefix) {
    std::string list;
    for (const std::string_view column : kInsertColumns) {
        // The separator goes before every column but the first, so a prefix of "o." gives "o.ts,
        // o.uid, o.server_id" and so on, in the order in which Copier::convert appends its values.
        list += list.empty() ? "" : ", ";
        list += prefix;
        list += column;
    }
    return list;
}

tl::expected<void, Error> drop_set_aside(Engine& engine, const std::string& old_table,
                                         const TableLockPatience& lock_waits) {
    TableChange change(engine, old_table, lock_waits);
    const auto drop = [&]() {
        return change.run([&]() -> tl::expected<void, Error> {
            auto exists = table_exists(engine, old_table);
            if (!exists) {
                return tl::unexpected(exists.error());
            }
            // A table that is already gone counts as dropped, so calling this again after a
            // finished drop succeeds.
            return *exists ? change.execute(fmt::format("DROP TABLE {}", old_table))
                           : tl::expected<void, Error>{};
        });
    };
    if (engine.kind() != DbKind::Sqlite) {
        return drop();
    }
    // Debian's SQLite overwrites every freed page with zeros by default, which makes dropping a
    // large table cost as much as writing it again. FAST still clears the content left on the
    // table's pages and frees them without that write; the rows are in the new table anyway.
    auto secure = engine.fetch_i64("PRAGMA secure_delete");
    if (!secure) {
        return tl::unexpected(secure.error());
    }
    // 1 is the full overwrite. With 0 (off) or 2 (FAST already) the drop runs under the setting as
    // it stands, and there is nothing to restore.
    if (*secure != 1) {
        return drop();
    }
    if (auto r = engine.execute("PRAGMA secure_delete = FAST"); !r) {
        return tl::unexpected(r.error());
    }
    // The outcome is kept rather than returned at once, so that the connection gets its setting
    // back after a failed drop too. If both steps fail, the drop's error is the one reported.
    auto dropped = drop();
    auto restored = engine.execute("PRAGMA secure_delete = ON");
    if (!dropped) {
        return dropped;
    }
    if (!restored) {
        return tl::unexpected(restored.error());
    }
    return {};
}

tl::expected<void, Error> Copier::convert(const RowChunk& chunk, std::vector<SqlParam>& values,
                                          std::int64_t* sequence) {
    // Positions are looked up once per chunk, not per row. The values below must be appended in
    // the order of kInsertColumns, ten for each row kept, or eleven with a sequence number,
    // because `values` is one flat list with nothing marking where a row ends.
    const ColumnPositions at(chunk.columns);
    for (std::size_t row = 0; row < chunk.rows; ++row) {
        // Without either column no uid can be found, so every row of such a chunk is counted as
        // skipped and the conversion goes on.
        if (!at.username || !at.server_id) {
            ++skipped;
            continue;
        }
        const std::string_view username = chunk.at(row, *at.username);
        const std::string_view server_id = chunk.at(row, *at.server_id);
        const auto found = uid_of(username, server_id);
        if (!found) {
            return tl::unexpected(found.error());
        }
        const std::int64_t uid = *found;
        // Decided before anything is appended, so a skipped row leaves no partial values behind
        // and uses up no sequence number.
        if (uid <= 0) {
            ++skipped;
            continue;
        }
        if (sequence != nullptr) {
            // The counter belongs to the caller and runs on from page to page, numbering the kept
            // rows without gaps.
            values.push_back(SqlParam::Int((*sequence)++));
        }
        const auto ts = at.ts ? integer_at(chunk, row, *at.ts) : std::nullopt;
        // A time stamp that is missing or can't be read becomes 0, whereas the sums and limits
        // below become Nothing in that case.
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

tl::expected<std::int64_t, Error> Copier::uid_of(std::string_view username,
                                                 std::string_view server_id) {
    auto known = look_up(username, server_id);
    if (!known) {
        return tl::unexpected(known.error());
    }
    // `known` points at the cache entry itself, so clearing the flag lasts, and a pair gets its
    // WARN once however many rows it has.
    if ((*known)->warn_pending) {
        (*known)->warn_pending = false;
        log::warn(LOG_TARGET, "Can't obtain uid for user during history_gov migration",
                  {log::display("username", username), log::display("server_id", server_id)});
    }
    return (*known)->uid;
}

tl::expected<std::int64_t, Error> Copier::uid_quietly(std::string_view username,
                                                      std::string_view server_id) {
    auto known = look_up(username, server_id);
    if (!known) {
        return tl::unexpected(known.error());
    }
    return (*known)->uid;
}

void Copier::tell_unknown(std::string_view username, std::string_view server_id) {
    // Only pairs looked up already are told: their answer is cached, so nothing is asked.
    static_cast<void>(uid_of(username, server_id));
}

tl::expected<Copier::Known*, Error> Copier::look_up(std::string_view username,
                                                    std::string_view server_id) {
    // One key per pair without allocating per row: the user name's length, the name, then
    // the server identifier, so that no two pairs share a key.
    const std::size_t length = username.size();
    // Without the length, the pairs ("ab", "c") and ("a", "bc") would both give the key "abc"; the
    // leading 2 and 1 keep them apart. The buffer is a member shared by all look-ups, so one
    // Copier must not be used from two threads at once.
    key_.assign(reinterpret_cast<const char*>(&length), sizeof length);
    key_.append(username);
    key_.append(server_id);
    if (auto it = uid_cache_.find(key_); it != uid_cache_.end()) {
        // The pointer stays valid while later pairs are added, as an unordered_map doesn't move
        // its elements when it grows, and nothing here erases any.
        return &it->second;
    }
    auto found = username_to_uid(engine_, username, server_id, server_id_, user_table_);
    // A failed look-up isn't cached, so the pair is asked for again the next time it is met.
    if (!found) {
        return tl::unexpected(std::move(found.error()));
    }
    // No uid and a uid of zero or less are treated alike: both are cached as -1 with the WARN
    // still to be written.
    const bool has_uid = *found && **found > 0;
    auto [it, added] = uid_cache_.emplace(
        key_, Known{has_uid ? static_cast<std::int64_t>(**found) : -1, !has_uid});
    return &it->second;
}

tl::expected<void, Error> Copier::count_total(const std::string& old_table) {
    auto counted = engine_.fetch_i64(fmt::format("SELECT COUNT(*) FROM {}", old_table));
    if (!counted) {
        return tl::unexpected(counted.error());
    }
    set_total(static_cast<std::uint64_t>(std::max<std::int64_t>(*counted, 0)));
    return {};
}

void Copier::set_total(std::uint64_t rows) {
    total_ = rows;
    // The clock restarts once the total is known, which keeps the time spent counting out of the
    // rate.
    started_ = std::chrono::steady_clock::now();
}

void Copier::report_progress() const {
    std::vector<log::Field> fields = {log::number("copied", copied),
                                      log::number("skipped", skipped)};
    if (total_) {
        // Capped at the total, so that the share can't pass 100 and the unsigned subtraction below
        // can't wrap round when more rows were handled than counted.
        const std::uint64_t done = std::min(copied + skipped, *total_);
        fields.push_back(log::number("total", *total_));
        fields.push_back(log::number("done_percent", *total_ == 0 ? 100 : done * 100 / *total_));
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
        if (done > 0) {
            // The time so far is scaled by rows left over rows done: 200 of 1000 rows in 10
            // seconds leave 10 * 800 / 200 = 40 seconds. With no row done there is no rate, and
            // the field is left out.
            const double left =
                elapsed * static_cast<double>(*total_ - done) / static_cast<double>(done);
            fields.push_back(log::number("seconds_left", static_cast<std::uint64_t>(left + 0.5)));
        }
    }
    log::info(LOG_TARGET, "history_gov migration (15fed017ca0b) progress", std::move(fields));
}

tl::expected<void, Error> with_temp_on_disk(
    Engine& engine, const std::function<tl::expected<void, Error>()>& work) {
    if (engine.kind() != DbKind::Sqlite) {
        return work();
    }
    // The value found is restored, not a fixed default, so calls can be nested: an inner one finds
    // FILE and leaves FILE for the outer one.
    auto current = engine.fetch_i64("PRAGMA temp_store");
    if (!current) {
        return tl::unexpected(current.error());
    }
    // SQLite deletes the connection's temporary tables when this setting changes, so `work` must
    // create the ones it needs itself, and none of them can be counted on after it.
    if (auto r = engine.execute("PRAGMA temp_store = FILE"); !r) {
        return tl::unexpected(r.error());
    }
    auto result = work();
    auto restored = engine.execute(fmt::format("PRAGMA temp_store = {}", *current));
    if (result && !restored) {
        return tl::unexpected(restored.error());
    }
    return result;
}

namespace {

// The connection's own tables of the old rows to read, in its temporary database: as they come,
// then in reading order, numbered by rowid. Their columns have no type, so that every value
// keeps the storage class it had.
constexpr std::string_view kReadingCopy = "kelstats_history_gov_unordered";
constexpr std::string_view kReadingOrder = "kelstats_history_gov_reading";

// Rows of the old table copied per statement, each a short read of the database.
constexpr std::int64_t kRowidsPerSlice = 50000;

tl::expected<void, Error> run_all(Engine& engine, std::initializer_list<std::string> statements) {
    for (const std::string& sql : statements) {
        // Stops at the first failure, and the statements before it stay done.
        if (auto r = engine.execute(sql); !r) {
            return tl::unexpected(r.error());
        }
    }
    return {};
}

tl::expected<void, Error> copy_for_reading(Engine& engine, const std::string& old_table,
                                           std::string_view staged, std::string_view where) {
    // Clears what an earlier read on this connection may have left behind, as the CREATE
    // statements would fail on an existing table.
    if (auto r = run_all(engine, {fmt::format("DROP TABLE IF EXISTS temp.{}", kReadingCopy),
                                  fmt::format("DROP TABLE IF EXISTS temp.{}", kReadingOrder),
                                  fmt::format("CREATE TEMP TABLE {} ({})", kReadingCopy, staged),
                                  fmt::format("CREATE TEMP TABLE {} ({})", kReadingOrder, staged)});
        !r) {
        return r;
    }
    // An empty table gives 0 instead of NULL, and the loop below then runs no statement.
    auto last = engine.fetch_i64(fmt::format("SELECT COALESCE(MAX(rowid), 0) FROM {}", old_table));
    if (!last) {
        return tl::unexpected(last.error());
    }
    // The parentheses keep an OR inside `where` from reaching past the slice's rowid bounds.
    const std::string filter = where.empty() ? std::string() : fmt::format(" AND ({})", where);
    // Each slice excludes its lower bound and includes its upper one, so no row is copied twice. A
    // highest rowid of 120000 takes three statements, up to 50000, 100000 and 150000; gaps in the
    // rowids only make a slice smaller.
    for (std::int64_t from = 0; from < *last; from += kRowidsPerSlice) {
        const SqlParam bounds[] = {SqlParam::Int(from), SqlParam::Int(from + kRowidsPerSlice)};
        if (auto r = engine.execute_with_params(
                fmt::format("INSERT INTO temp.{0} ({1}) SELECT {1} FROM {2} WHERE rowid > ? AND "
                            "rowid <= ?{3}",
                            kReadingCopy, staged, old_table, filter),
                bounds);
            !r) {
            return tl::unexpected(r.error());
        }
    }
    // Sorted within the temporary database, which holds no lock of the database's.
    return run_all(engine, {fmt::format("INSERT INTO temp.{0} SELECT * FROM temp.{1} ORDER BY ts, "
                                        "username, server_id",
                                        kReadingOrder, kReadingCopy),
                            fmt::format("DROP TABLE temp.{}", kReadingCopy)});
}

}  // namespace

tl::expected<void, Error> read_in_reading_order(Engine& engine, const std::string& old_table,
                                                std::string_view staged, std::string_view select,
                                                std::string_view where, std::uint64_t offset,
                                                std::size_t chunk_rows,
                                                const Engine::ChunkConsumer& consume) {
    // Here one ordered query serves all the chunks, and `staged` is not used. The offset counts
    // rows after `where` has been applied, as it does on the SQLite path, where the filter works
    // during the copy.
    if (engine.kind() != DbKind::Sqlite) {
        return engine.read_in_chunks(
            fmt::format("SELECT {} FROM {}{}{} ORDER BY ts, username, server_id{}", select,
                        old_table, where.empty() ? "" : " WHERE ", where,
                        offset == 0 ? std::string() : offset_clause(engine.kind(), offset)),
            chunk_rows, consume);
    }
    return with_temp_on_disk(engine, [&]() -> tl::expected<void, Error> {
        if (auto r = copy_for_reading(engine, old_table, staged, where); !r) {
            return r;
        }
        // A statement per chunk, done before the chunk is handed on: while one of its statements
        // is under way, SQLite lets a connection that must wait to write fail at once rather
        // than wait.
        tl::expected<void, Error> read;
        // One sorted insert into an empty table numbers the rows from 1 without gaps, so a rowid
        // is a reading position. With an offset of 100 and chunks of 50, the statements read rows
        // 101 to 150, then 151 to 200.
        for (std::uint64_t after = offset;; after += chunk_rows) {
            std::size_t got = 0;
            // The chunk size is one above the LIMIT, so the rows run out before a chunk is full
            // and the statement isn't interrupted half-way to hand one over.
            read = engine.read_in_chunks(
                fmt::format("SELECT {} FROM temp.{} WHERE rowid > {} ORDER BY rowid LIMIT {}",
                            select, kReadingOrder, after, chunk_rows),
                chunk_rows + 1, [&](const RowChunk& chunk) {
                    got = chunk.rows;
                    return consume(chunk);
                });
            // A short chunk is the last one. When the rows divide evenly, one more statement finds
            // nothing, `got` stays 0, and the loop ends there.
            if (!read || got < chunk_rows) {
                break;
            }
        }
        // Done after a failed read as well, so that the copied rows don't stay in the temporary
        // database; the read's error then takes precedence over the drop's.
        auto dropped = engine.execute(fmt::format("DROP TABLE temp.{}", kReadingOrder));
        if (read && !dropped) {
            return tl::unexpected(dropped.error());
        }
        return read;
    });
}

tl::expected<void, Error> copy_pages(
    Engine& engine, const std::string& old_table, std::string_view where, std::uint64_t offset,
    std::size_t page_size, Copier& copier, std::int64_t* sequence,
    const std::function<tl::expected<std::uint64_t, Error>(std::span<const SqlParam>)>& store) {
    std::vector<SqlParam> values;
    // `offset` is a position among the old rows, skipped ones included, so it can't be taken from
    // the number of rows inserted.
    return read_in_reading_order(
        engine, old_table, kSelectColumns, kSelectColumns, where, offset, page_size,
        [&](const RowChunk& page) -> tl::expected<void, Error> {
            // The list is emptied but keeps its memory, so later pages seldom need to allocate.
            values.clear();
            if (auto converted = copier.convert(page, values, sequence); !converted) {
                return converted;
            }
            // A failure ends the whole read, and the page isn't added to `copied`, though convert
            // has already added its skipped rows to `skipped`.
            auto stored = store(values);
            if (!stored) {
                return tl::unexpected(stored.error());
            }
            copier.turns.transaction_ended();
            // Counts the rows handed to `store`, whatever number it returns: 1100 values are 110
            // rows of ten, or 100 rows of eleven when each starts with a sequence number.
            copier.copied += values.size() / (std::size(kInsertColumns) + (sequence ? 1 : 0));
            // Only full pages write a progress record, so a last, shorter page ends without one.
            if (page.rows == page_size) {
                copier.report_progress();
            }
            return {};
        });
}

}  // namespace kelstats::db::migrations::versions::m_15fed017ca0b_add_uid_column
