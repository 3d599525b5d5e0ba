/*
 * Runs SQL on the engine's current back end and turns driver failures into database errors. Each
 * call hands with_connection a generic lambda, so one body serves every connection type. Plain
 * statements go through the parameterised path with no parameters, and a single-row fetch is a
 * multi-row fetch with a limit.
 */
#include "db/engine.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "db/row_limit.hpp"

namespace kelstats::db {

namespace {

// The SQL goes to the debug log only; the returned error carries just the driver's text. The log
// line must come first, because the text is moved into the error afterwards.
Error failed(std::string_view sql, std::string text) {
    core::log::debug(ENGINE_LOG_TARGET, fmt::format("SQL query failed: {}: {}", text, sql));
    return Error::database(std::move(text));
}

}  // namespace

// For n = 2 this gives "$2" on PostgreSQL and "?" elsewhere. As "?" drops the number, parameters
// must be listed in the order their placeholders appear in the SQL.
std::string Engine::placeholder(int n) const {
    return kind() == DbKind::Postgresql ? fmt::format("${}", n) : std::string("?");
}

tl::expected<std::uint64_t, Error> Engine::execute(std::string_view sql) {
    return execute_with_params(sql, {});
}

tl::expected<std::uint64_t, Error> Engine::execute_with_params(std::string_view sql,
                                                               std::span<const SqlParam> params) {
    auto r = with_connection([&](auto& c) { return c.execute(sql, params); });
    if (!r) {
        return tl::unexpected(failed(sql, std::move(r.error())));
    }
    return *r;
}

tl::expected<std::uint64_t, Error> Engine::execute_in_transaction(
    std::span<const ParamStatement> statements) {
    // An empty list succeeds with 0 and opens no transaction.
    if (statements.empty()) {
        return 0;
    }
    return with_connection([&](auto& c) -> tl::expected<std::uint64_t, Error> {
        if (auto begun = c.begin(); !begun) {
            return tl::unexpected(Error::database(std::move(begun.error())));
        }
        std::uint64_t total = 0;
        for (const ParamStatement& s : statements) {
            auto r = c.execute(s.sql, s.params);
            if (!r) {
                Error error = failed(s.sql, std::move(r.error()));
                // The statement's error is what the caller needs; a failed rollback leaves
                // the transaction to end with the connection.
                (void)c.rollback();
                return tl::unexpected(std::move(error));
            }
            // Counts add up over the list: statements reporting 2, 0 and 5 return 7.
            total += *r;
        }
        if (auto committed = c.commit(); !committed) {
            (void)c.rollback();
            return tl::unexpected(Error::database(std::move(committed.error())));
        }
        return total;
    });
}

tl::expected<std::int64_t, Error> Engine::fetch_i64(std::string_view sql) {
    auto r = with_connection([&](auto& c) { return c.query_i64(sql); });
    if (!r) {
        return tl::unexpected(Error::database(std::move(r.error())));
    }
    return *r;
}

tl::expected<std::optional<std::string>, Error> Engine::fetch_optional_text(std::string_view sql) {
    auto r = with_connection([&](auto& c) { return c.query_optional_text(sql); });
    if (!r) {
        return tl::unexpected(Error::database(std::move(r.error())));
    }
    return std::move(*r);
}

tl::expected<std::vector<TextRow>, Error> Engine::fetch_rows(std::string_view sql,
                                                             std::span<const SqlParam> params) {
    auto r = with_connection([&](auto& c) { return c.query(sql, params); });
    if (!r) {
        return tl::unexpected(failed(sql, std::move(r.error())));
    }
    return std::move(*r);
}

tl::expected<std::optional<TextRow>, Error> Engine::fetch_first_row(
    std::string_view sql, std::span<const SqlParam> params) {
    // A failure is logged with the limited SQL, not the caller's text.
    auto rows = fetch_rows(apply_row_limit(sql, 1), params);
    if (!rows) {
        return tl::unexpected(std::move(rows.error()));
    }
    // No matching row is a success holding nullopt, distinct from an error.
    if (rows->empty()) {
        return std::nullopt;
    }
    return std::move(rows->front());
}

}  // namespace kelstats::db
