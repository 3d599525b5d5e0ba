/*
 * Carries SQL to the one open connection and hands driver errors back as Errors that keep the
 * server's code and kind. Calls reach the driver through with_connection, which visits the
 * variant, so each lambda is compiled once per connection class and must give the same type for
 * all of them. The fetch functions and look() go through read_again_if_aborted, which repeats work
 * only outside a transaction, while plain statements and chunked reads are not repeated. Inserts
 * try the bulk way first and fall back to a slower pass that settles which rows stay.
 */
#include "db/engine/engine.hpp"

#include <fmt/format.h>

#include <thread>

#include "core/backoff.hpp"
#include "core/log.hpp"
#include "core/try.hpp"
#include "db/drivers/transaction.hpp"
#include "db/sql/insert_sql.hpp"
#include "db/sql/row_limit.hpp"

namespace kelstats::db {

// The kind has to travel along with the text: aborted() decides by it whether a read is made
// again.
Error Engine::failure(DbError error) {
    return Error::database(std::move(error.text), std::move(error.code), error.kind);
}

// Logs before handing the error on, because the other overload moves the text out of it.
Error Engine::failure(std::string_view sql, DbError error) {
    core::log::debug(ENGINE_LOG_TARGET, fmt::format("SQL query failed: {}: {}", error.text, sql));
    return failure(std::move(error));
}

tl::expected<std::shared_ptr<Engine>, Error> Engine::connect(
    const core::Config& config, std::span<const std::string_view> socket_candidates,
    std::chrono::milliseconds budget) {
    return backend_for(config.db_type).connect(config, socket_candidates, budget);
}

std::shared_ptr<Engine> Engine::adopt(AnyConnection connection,
                                      std::span<const std::string_view> socket_candidates) {
    // The constructor is private, so std::make_shared could not call it. The candidates are copied
    // into strings because the views may not outlive the engine.
    return std::shared_ptr<Engine>(
        new Engine(std::move(connection),
                   std::vector<std::string>(socket_candidates.begin(), socket_candidates.end())));
}

namespace {

// How often a read or a look that the server aborted is made again, and the pauses between.
constexpr int kAbortedTries = 10;
core::Backoff aborted_pauses() {
    return core::Backoff(std::chrono::milliseconds(50), std::chrono::milliseconds(1000));
}

bool aborted(const Error& error) {
    return error.failure() == core::DbFailure::Aborted;
}

}  // namespace

// Calls `read` afresh for each try, so it must not use up what it captured; the lambdas given to
// it here capture by reference and leave the SQL and parameters untouched.
template <typename Read>
auto Engine::read_again_if_aborted(Read read) -> decltype(read()) {
    // Made per call, so the long pauses of one troubled read do not carry over to the next.
    core::Backoff pauses = aborted_pauses();
    for (int tries = 1;; ++tries) {
        auto result = read();
        // Ends on success, on the tenth try, on any failure other than an abort, or inside an open
        // transaction, where repeating this read alone would not bring back the statements before
        // it. Ten tries mean at most nine pauses.
        if (result || tries == kAbortedTries || !aborted(result.error()) || in_transaction()) {
            return result;
        }
        core::log::debug(ENGINE_LOG_TARGET, "A read the server aborted is made again",
                         {core::log::display("reason", result.error().display())});
        std::this_thread::sleep_for(pauses.next());
    }
}

tl::expected<void, Error> Engine::transaction(TransactionKind kind, const Body& body) {
    // Joins the open transaction: `kind` is not applied, and committing or rolling back stays with
    // the outermost call.
    if (in_transaction()) {
        return body();
    }
    return with_connection([&](auto& c) -> tl::expected<void, Error> {
        auto transaction = Transaction<std::decay_t<decltype(c)>>::begin(c, kind);
        if (!transaction) {
            return tl::unexpected(failure(std::move(transaction.error())));
        }
        // Returning without a commit leaves the rollback to the guard as it goes out of scope.
        if (auto done = body(); !done) {
            return done;
        }
        if (auto committed = transaction->commit(); !committed) {
            return tl::unexpected(failure(std::move(committed.error())));
        }
        return {};
    });
}

tl::expected<void, Error> Engine::look(const Body& body) {
    if (in_transaction()) {
        return body();
    }
    // The whole transaction is repeated, not just the read that failed, so `body` may run up to
    // ten times and must start its results over each time.
    return read_again_if_aborted([&] { return transaction(TransactionKind::Look, body); });
}

tl::expected<std::uint64_t, Error> Engine::execute(std::string_view sql) {
    return execute_with_params(sql, {});
}

tl::expected<std::uint64_t, Error> Engine::execute_with_params(std::string_view sql,
                                                               std::span<const SqlParam> params) {
    auto r = with_connection([&](auto& c) { return c.execute(sql, params); });
    if (!r) {
        return tl::unexpected(failure(sql, std::move(r.error())));
    }
    return *r;
}

tl::expected<std::uint64_t, Error> Engine::execute_in_transaction(
    std::span<const ParamStatement> statements) {
    // No statements means no transaction is begun at all.
    if (statements.empty()) {
        return 0;
    }
    return with_connection([&](auto& c) -> tl::expected<std::uint64_t, Error> {
        auto transaction = Transaction<std::decay_t<decltype(c)>>::begin(c);
        if (!transaction) {
            return tl::unexpected(failure(std::move(transaction.error())));
        }
        std::uint64_t total = 0;
        for (const ParamStatement& s : statements) {
            auto r = c.execute(s.sql, s.params);
            if (!r) {
                // Leaves before the commit, so the statements already run are undone and their
                // count in `total` is dropped.
                return tl::unexpected(failure(s.sql, std::move(r.error())));
            }
            total += *r;
        }
        if (auto committed = transaction->commit(); !committed) {
            return tl::unexpected(failure(std::move(committed.error())));
        }
        return total;
    });
}

tl::expected<std::uint64_t, Error> Engine::insert_rows(std::string_view table,
                                                       std::span<const std::string_view> columns,
                                                       std::span<const SqlParam> values) {
    if (values.empty()) {
        return 0;
    }
    // A failed bulk insert must leave none of its rows behind, since the fallback sends all of
    // them again from the first.
    auto fast = with_connection([&](auto& c) { return c.bulk_insert(table, columns, values); });
    if (fast) {
        return *fast;
    }
    // The fast way says only that the rows as a whole failed; row by row finds the one to
    // blame and keeps the ones before it.
    core::log::debug(ENGINE_LOG_TARGET,
                     fmt::format("Bulk insert into {} failed, inserting row by row: {}", table,
                                 fast.error().text));
    // The bulk error ends in the log. The caller gets the outcome of this second pass, which is a
    // plain success if every row now goes in.
    return insert_row_by_row(insert_sql(table, columns, kind()), columns.size(), values);
}

tl::expected<std::uint64_t, Error> Engine::insert_row_by_row(std::string_view sql,
                                                             std::size_t width,
                                                             std::span<const SqlParam> values) {
    // `width` is the divisor, so `columns` must not be empty, and `values` should be a whole
    // number of rows. With width 3, 12 values make 4 rows, and row(2) covers values 6 to 8.
    const std::size_t rows = values.size() / width;
    const auto row = [&](std::size_t i) { return values.subspan(i * width, width); };
    return with_connection([&](auto& c) -> tl::expected<std::uint64_t, Error> {
        using Guard = Transaction<std::decay_t<decltype(c)>>;
        // Each row on its own, committed as it goes: the last resort when a transaction as a
        // whole cannot be committed and there is no telling which row was to blame.
        const auto one_by_one = [&](std::size_t count) -> tl::expected<std::uint64_t, Error> {
            std::uint64_t total = 0;
            for (std::size_t i = 0; i < count; ++i) {
                auto r = c.execute(sql, row(i));
                if (!r) {
                    return tl::unexpected(failure(sql, std::move(r.error())));
                }
                total += *r;
            }
            return total;
        };
        // The first attempt puts all rows in one transaction; the two fallbacks below come into
        // play only when a row or the commit fails.
        auto transaction = Guard::begin(c);
        if (!transaction) {
            return tl::unexpected(failure(std::move(transaction.error())));
        }
        std::uint64_t total = 0;
        for (std::size_t i = 0; i < rows; ++i) {
            auto r = c.execute(sql, row(i));
            if (r) {
                total += *r;
                continue;
            }
            // Built before the rollback and replay, because this is the error the caller should
            // see even though other statements run in between.
            Error error = failure(sql, std::move(r.error()));
            // Some back ends abort the whole transaction at the first error; put back the rows
            // before the failing one in a transaction of their own.
            transaction->rollback();
            // With five rows and a failure at i = 2, rows 0 and 1 are sent again and committed,
            // and rows 3 and 4 are never tried. At i = 0 there is nothing to put back.
            if (i > 0) {
                auto replay = Guard::begin(c);
                if (!replay) {
                    return tl::unexpected(failure(std::move(replay.error())));
                }
                // These rows went in once already, yet may fail now, for instance after a change
                // by another session. The replay's error is then returned instead of the first
                // one.
                for (std::size_t k = 0; k < i; ++k) {
                    if (auto again = c.execute(sql, row(k)); !again) {
                        return tl::unexpected(failure(sql, std::move(again.error())));
                    }
                }
                if (auto committed = replay->commit(); !committed) {
                    // The refused commit kept none of the replayed rows, so they go in singly. If
                    // that fails too, TRY returns its error in place of the original.
                    TRY(one_by_one(i));
                }
            }
            // An error comes back even though the rows before the failing one are now stored, so a
            // caller must not simply send the same batch again.
            return tl::unexpected(std::move(error));
        }
        if (auto committed = transaction->commit(); !committed) {
            // The refused commit voids `total`; one_by_one counts again from zero and stops at the
            // first row that fails, keeping those before it.
            return one_by_one(rows);
        }
        return total;
    });
}

tl::expected<void, Error> Engine::read_in_chunks(std::string_view sql, std::size_t chunk_rows,
                                                 const ChunkConsumer& consume) {
    return read_chunked(sql, chunk_rows, consume, false);
}

tl::expected<void, Error> Engine::read_grouped_in_chunks(std::string_view sql,
                                                         std::size_t chunk_rows,
                                                         const ChunkConsumer& consume) {
    return read_chunked(sql, chunk_rows, consume, true);
}

// Not wrapped in read_again_if_aborted: chunks already given to `consume` would be delivered a
// second time.
tl::expected<void, Error> Engine::read_chunked(std::string_view sql, std::size_t chunk_rows,
                                               const ChunkConsumer& consume, bool grouped) {
    // The sink can only answer with a bool, so the consumer's error is parked here while the
    // driver winds down the read.
    std::optional<Error> stopped;
    auto read = with_connection([&](auto& c) {
        const ChunkSink sink = [&](const RowChunk& chunk) {
            if (auto r = consume(chunk); !r) {
                stopped = std::move(r.error());
                return false;
            }
            return true;
        };
        // Only PostgreSQL reads a grouping otherwise than any result.
        if constexpr (requires { c.read_grouped(sql, chunk_rows, sink); }) {
            // Both branches must return the same type, as the lambda's return type is deduced.
            if (grouped) {
                return c.read_grouped(sql, chunk_rows, sink);
            }
        }
        return c.read_in_chunks(sql, chunk_rows, sink);
    });
    // Checked before the read's own result: once the consumer has stopped the read, its error is
    // the cause, whatever the driver reports.
    if (stopped) {
        return tl::unexpected(std::move(*stopped));
    }
    if (!read) {
        return tl::unexpected(failure(sql, std::move(read.error())));
    }
    return {};
}

tl::expected<void, Error> Engine::define_function(std::string_view name, int args,
                                                  SqlFunction function) {
    auto r = with_connection([&](auto& c) -> DbResult<void> {
        // Decided at compile time from whether the connection class has the method, so a back end
        // gains support by defining it, with no change here.
        if constexpr (requires { c.define_function(std::string(name), args, function); }) {
            return c.define_function(std::string(name), args, std::move(function));
        }
        return tl::unexpected(
            fmt::format("{} cannot run the tool's functions", core::db_kind_name(kind())));
    });
    if (!r) {
        return tl::unexpected(failure(std::move(r.error())));
    }
    return {};
}

tl::expected<void, Error> Engine::drop_function(std::string_view name, int args) {
    auto r = with_connection([&](auto& c) -> DbResult<void> {
        if constexpr (requires { c.drop_function(std::string(name), args); }) {
            return c.drop_function(std::string(name), args);
        }
        // Succeeds where define_function fails: such a back end has no function to drop, so
        // cleanup can call this without asking for the kind.
        return {};
    });
    if (!r) {
        return tl::unexpected(failure(std::move(r.error())));
    }
    return {};
}

tl::expected<std::int64_t, Error> Engine::fetch_i64(std::string_view sql) {
    return read_again_if_aborted([&]() -> tl::expected<std::int64_t, Error> {
        auto r = with_connection([&](auto& c) { return c.query_i64(sql); });
        if (!r) {
            return tl::unexpected(failure(std::move(r.error())));
        }
        return *r;
    });
}

tl::expected<std::optional<std::string>, Error> Engine::fetch_optional_text(std::string_view sql) {
    return read_again_if_aborted([&]() -> tl::expected<std::optional<std::string>, Error> {
        auto r = with_connection([&](auto& c) { return c.query_optional_text(sql); });
        if (!r) {
            return tl::unexpected(failure(std::move(r.error())));
        }
        return std::move(*r);
    });
}

tl::expected<std::vector<TextRow>, Error> Engine::fetch_rows(std::string_view sql,
                                                             std::span<const SqlParam> params) {
    return read_again_if_aborted([&]() -> tl::expected<std::vector<TextRow>, Error> {
        auto r = with_connection([&](auto& c) { return c.query(sql, params); });
        if (!r) {
            return tl::unexpected(failure(sql, std::move(r.error())));
        }
        return std::move(*r);
    });
}

tl::expected<std::optional<TextRow>, Error> Engine::fetch_first_row(
    std::string_view sql, std::span<const SqlParam> params) {
    // Limiting in the SQL keeps the server from sending rows that would be thrown away. Going
    // through fetch_rows also brings its repeat after an abort.
    TRY_ASSIGN(std::vector<TextRow> rows, fetch_rows(apply_row_limit(sql, 1), params));
    if (rows.empty()) {
        // No matching row is a success with an empty optional, not an error.
        return std::nullopt;
    }
    return std::move(rows.front());
}

}  // namespace kelstats::db
