#include "db/postgres_connection.hpp"

#include <endian.h>
#include <fmt/format.h>
#include <libpq-fe.h>

#include <bit>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "core/log.hpp"
#include "core/text.hpp"
#include "db/value_text.hpp"

namespace kelstats::db {

namespace {

// Type OIDs of the built-in types the engine reads or binds.
constexpr Oid kInt8 = 20;
constexpr Oid kInt2 = 21;
constexpr Oid kInt4 = 23;
constexpr Oid kText = 25;
constexpr Oid kName = 19;
constexpr Oid kFloat8 = 701;
constexpr Oid kUnknown = 705;
constexpr Oid kBpchar = 1042;
constexpr Oid kVarchar = 1043;
constexpr Oid kNumeric = 1700;

bool is_text_type(Oid type) {
    return type == kText || type == kVarchar || type == kBpchar || type == kName ||
           type == kUnknown;
}

// The text of one value, read in the server's text format by the column's type.
std::string value_text(const PGresult* res, int row, int column) {
    if (PQgetisnull(res, row, column)) {
        return NULL_TEXT;
    }
    const char* raw = PQgetvalue(res, row, column);
    const std::string_view text(raw, static_cast<std::size_t>(PQgetlength(res, row, column)));
    switch (PQftype(res, column)) {
        case kInt8:
        case kInt4:
        case kInt2:
        case kNumeric:
            return std::string(text);
        case kFloat8: {
            // The server writes the shortest exact form ("1e+21", "Infinity"); reading it back
            // gives the very double, which is then written the engine's way.
            const std::string copy(text);
            return float_text(std::strtod(copy.c_str(), nullptr));
        }
        default:
            if (is_text_type(PQftype(res, column))) {
                return std::string(text);
            }
            return NULL_TEXT;
    }
}

// Quiets the server's notices ("relation already exists, skipping"), which libpq would
// otherwise print on standard error.
void on_notice(void*, const char* message) {
    core::log::debug("kelstats_db::engine",
                     std::string(core::trim(message ? std::string_view(message) : "")));
}

// Parameters in the wire's binary form for numbers and as text for text.
struct BoundParams {
    std::vector<Oid> types;
    std::vector<std::string> storage;
    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats;

    explicit BoundParams(std::span<const SqlParam> params) {
        storage.reserve(params.size());
        for (const SqlParam& p : params) {
            if (const auto* n = std::get_if<std::int64_t>(&p.value)) {
                const std::uint64_t be = htobe64(static_cast<std::uint64_t>(*n));
                add(kInt8, std::string(reinterpret_cast<const char*>(&be), 8), 1);
            } else if (const auto* d = std::get_if<double>(&p.value)) {
                const std::uint64_t be = htobe64(std::bit_cast<std::uint64_t>(*d));
                add(kFloat8, std::string(reinterpret_cast<const char*>(&be), 8), 1);
            } else if (const auto* t = std::get_if<std::string>(&p.value)) {
                add(kText, *t, 0);
            } else {
                types.push_back(kInt8);
                storage.emplace_back();
                lengths.push_back(0);
                formats.push_back(1);
            }
        }
        for (std::size_t i = 0; i < params.size(); ++i) {
            const bool null = std::holds_alternative<SqlParam::Null>(params[i].value);
            values.push_back(null ? nullptr : storage[i].data());
        }
    }

    void add(Oid type, std::string bytes, int format) {
        types.push_back(type);
        lengths.push_back(static_cast<int>(bytes.size()));
        storage.push_back(std::move(bytes));
        formats.push_back(format);
    }
};

std::string trimmed(const char* text) {
    return std::string(core::trim(text != nullptr ? std::string_view(text) : ""));
}

}  // namespace

void PostgresConnection::Finish::operator()(pg_conn* c) const {
    PQfinish(c);
}
void PostgresConnection::Clear::operator()(pg_result* r) const {
    PQclear(r);
}

tl::expected<PostgresConnection, ConnectFailure> PostgresConnection::open(
    const std::string& url, std::chrono::seconds timeout) {
    // libpq treats a connect timeout below 2 s as 2 s.
    const std::string timeout_text = std::to_string(std::max<long long>(timeout.count(), 2));
    const char* keywords[] = {"dbname", "connect_timeout", "client_encoding", nullptr};
    const char* values[] = {url.c_str(), timeout_text.c_str(), "UTF8", nullptr};
    std::unique_ptr<pg_conn, Finish> conn(PQconnectdbParams(keywords, values, 1));
    if (!conn) {
        return tl::unexpected(ConnectFailure{"out of memory"});
    }
    if (PQstatus(conn.get()) != CONNECTION_OK) {
        ConnectFailure failure;
        failure.text = trimmed(PQerrorMessage(conn.get()));
        failure.refused = failure.text.find("Connection refused") != std::string::npos;
        return tl::unexpected(std::move(failure));
    }
    PQsetNoticeProcessor(conn.get(), on_notice, nullptr);
    return PostgresConnection(conn.release());
}

std::string PostgresConnection::error_text(const pg_result* result) const {
    if (result != nullptr) {
        if (const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY)) {
            return primary;
        }
    }
    return trimmed(PQerrorMessage(conn_.get()));
}

DbResult<PostgresConnection::ResultPtr> PostgresConnection::run(std::string_view sql,
                                                                std::span<const SqlParam> params) {
    const BoundParams bound(params);
    const int n = static_cast<int>(params.size());
    ResultPtr res;
    if (params.empty()) {
        const std::string text(sql);
        res.reset(
            PQexecParams(conn_.get(), text.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0));
    } else {
        // A prepared statement keeps the parameter types it was prepared with, so the same
        // text bound with other kinds (a Float where a Null was) needs its own statement.
        std::string key(sql);
        key.push_back('\0');
        key.append(reinterpret_cast<const char*>(bound.types.data()),
                   bound.types.size() * sizeof(Oid));
        auto it = prepared_.find(key);
        if (it == prepared_.end()) {
            const std::string name = fmt::format("kelstats_{}", prepared_.size());
            const std::string text(sql);
            ResultPtr prep(
                PQprepare(conn_.get(), name.c_str(), text.c_str(), n, bound.types.data()));
            if (!prep || PQresultStatus(prep.get()) != PGRES_COMMAND_OK) {
                return tl::unexpected(error_text(prep.get()));
            }
            it = prepared_.emplace(std::move(key), name).first;
        }
        res.reset(PQexecPrepared(conn_.get(), it->second.c_str(), n, bound.values.data(),
                                 bound.lengths.data(), bound.formats.data(), 0));
    }
    if (!res) {
        return tl::unexpected(error_text(nullptr));
    }
    const ExecStatusType status = PQresultStatus(res.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        return tl::unexpected(error_text(res.get()));
    }
    return res;
}

DbResult<std::uint64_t> PostgresConnection::execute(std::string_view sql,
                                                    std::span<const SqlParam> params) {
    auto res = run(sql, params);
    if (!res) {
        return tl::unexpected(res.error());
    }
    const char* tuples = PQcmdTuples(res->get());
    std::uint64_t count = 0;
    std::from_chars(tuples, tuples + std::strlen(tuples), count);
    return count;
}

DbResult<std::vector<TextRow>> PostgresConnection::query(std::string_view sql,
                                                         std::span<const SqlParam> params) {
    auto res = run(sql, params);
    if (!res) {
        return tl::unexpected(res.error());
    }
    const PGresult* r = res->get();
    const int columns = PQnfields(r);
    const int count = PQntuples(r);
    std::vector<std::string> names;
    for (int c = 0; c < columns; ++c) {
        names.emplace_back(PQfname(r, c));
    }
    std::vector<TextRow> rows;
    rows.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        TextRow row;
        row.reserve(static_cast<std::size_t>(columns));
        for (int c = 0; c < columns; ++c) {
            row.emplace_back(names[static_cast<std::size_t>(c)], value_text(r, i, c));
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

DbResult<std::int64_t> PostgresConnection::query_i64(std::string_view sql) {
    auto res = run(sql, {});
    if (!res) {
        return tl::unexpected(res.error());
    }
    const PGresult* r = res->get();
    if (PQntuples(r) < 1) {
        return tl::unexpected(std::string(NO_ROWS_TEXT));
    }
    if (PQnfields(r) < 1 || PQftype(r, 0) != kInt8 || PQgetisnull(r, 0, 0)) {
        return tl::unexpected(std::string("column 0 is not an INT8 value"));
    }
    return std::strtoll(PQgetvalue(r, 0, 0), nullptr, 10);
}

DbResult<std::optional<std::string>> PostgresConnection::query_optional_text(std::string_view sql) {
    auto res = run(sql, {});
    if (!res) {
        return tl::unexpected(res.error());
    }
    const PGresult* r = res->get();
    if (PQntuples(r) < 1) {
        return std::nullopt;
    }
    if (PQnfields(r) < 1 || !is_text_type(PQftype(r, 0)) || PQgetisnull(r, 0, 0)) {
        return tl::unexpected(std::string("column 0 is not text"));
    }
    return value_text(r, 0, 0);
}

DbResult<void> PostgresConnection::simple(const char* sql) {
    ResultPtr res(PQexec(conn_.get(), sql));
    if (!res || PQresultStatus(res.get()) != PGRES_COMMAND_OK) {
        return tl::unexpected(error_text(res.get()));
    }
    return {};
}

}  // namespace kelstats::db
