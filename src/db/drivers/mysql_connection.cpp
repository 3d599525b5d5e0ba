#include "db/drivers/mysql_connection.hpp"

#include <errmsg.h>
#include <fmt/format.h>
#include <mysqld_error.h>

#include <charconv>

#include "core/text.hpp"
#include "core/try.hpp"
#include "db/address/credentials.hpp"
#include "db/drivers/chunked_read.hpp"
#include "db/drivers/client_libraries.hpp"
#include "db/drivers/connect_retries.hpp"
#include "db/drivers/mysql_result_buffers.hpp"
#include "db/drivers/transaction.hpp"
#include "db/sql/insert_sql.hpp"
#include "db/sql/value_text.hpp"

namespace kelstats::db {

namespace {

// Only reached once the library has been loaded by open().
const LibMariadb& lib() {
    return libmariadb();
}

// Gives connection and statement failures one shape, number first, as in "1045 (28000): Access
// denied".
std::string server_error(unsigned number, const char* sqlstate, const char* message) {
    return fmt::format("{} ({}): {}", number, sqlstate, message);
}

// What an error number of the server's or of the client library's means.
DbFailure failure_kind(unsigned number) {
    switch (number) {
        case CR_SERVER_LOST:           // 2013, also a proxy that closes during the handshake
        case CR_SERVER_GONE_ERROR:     // 2006
        case CR_SERVER_LOST_EXTENDED:  // 2055
        case ER_CONNECTION_KILLED:     // 1927
        case ER_SERVER_SHUTDOWN:       // 1053
            return DbFailure::ConnectionLost;
        case ER_CON_COUNT_ERROR:            // 1040
        case ER_TOO_MANY_USER_CONNECTIONS:  // 1203
            return DbFailure::NoFreeSlot;
        // A Galera node outside the cluster's primary component, or not joined yet.
        case ER_UNKNOWN_COM_ERROR:  // 1047
            return DbFailure::NotReady;
        case ER_OPTION_PREVENTS_STATEMENT:              // 1290: read_only
        case ER_CANT_EXECUTE_IN_READ_ONLY_TRANSACTION:  // 1792
            return DbFailure::ReadOnly;
        // A deadlock, or a Galera node that aborted the statement for a write-set or a schema
        // change of the cluster's.
        case ER_LOCK_DEADLOCK:  // 1213
            return DbFailure::Aborted;
        case ER_LOCK_WAIT_TIMEOUT:  // 1205, for metadata locks too
            return DbFailure::LockTimeout;
        // MariaDB denies access as 1698 instead of 1045 when the account's authentication
        // asked for no password, which it also pretends for accounts that do not exist over
        // TCP (those that exist only for the socket), depending on the user name.
        case ER_ACCESS_DENIED_ERROR:              // 1045
        case ER_ACCESS_DENIED_NO_PASSWORD_ERROR:  // 1698
        case ER_HOST_NOT_PRIVILEGED:              // 1130
            return DbFailure::Denied;
        default:
            return DbFailure::Other;
    }
}

DbError server_failure(unsigned number, const char* sqlstate, const char* message) {
    return DbError(server_error(number, sqlstate, message), std::to_string(number),
                   failure_kind(number));
}

DbError stmt_error(MYSQL_STMT* stmt) {
    return server_failure(lib().mysql_stmt_errno(stmt), lib().mysql_stmt_sqlstate(stmt),
                          lib().mysql_stmt_error(stmt));
}

// Rows per multi-row INSERT: ten columns make 10000 parameters, well inside the protocol's
// 65535, and a packet far below the server's default limit.
constexpr std::size_t kRowsPerInsert = 1000;

}  // namespace

// A statement that has run: a kept one only lets go of its result, ready to run again (a
// reset would cost a round trip to the server per execution); others are closed.
class MysqlConnection::Statement {
  public:
    // Borrows a statement that the cache owns: owned_ stays empty, so the destructor frees the
    // result but leaves the statement open for its next run. The cache entry has to outlive this
    // object.
    explicit Statement(MYSQL_STMT* kept) : stmt_(kept) {}
    // stmt_ is declared before owned_ and so takes the pointer before the move empties the
    // parameter. With the two members swapped, stmt_ would be null.
    explicit Statement(StmtPtr owned) : stmt_(owned.get()), owned_(std::move(owned)) {}
    // The source's stmt_ becomes null so that its destructor does not free the result the new
    // object is still going to read.
    Statement(Statement&& o) noexcept
        : stmt_(std::exchange(o.stmt_, nullptr)), owned_(std::move(o.owned_)) {}
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement& operator=(Statement&&) = delete;
    // The body runs before owned_ is destroyed, so the result is released while the statement is
    // still open, and an owned statement is closed right after.
    ~Statement() {
        if (stmt_ != nullptr) {
            lib().mysql_stmt_free_result(stmt_);
        }
    }
    MYSQL_STMT* get() const { return stmt_; }

    // All rows of the result, as text; `first_is_null` learns whether the first value was
    // a real NULL rather than a text that reads the same.
    DbResult<std::vector<TextRow>> rows(bool* first_is_null = nullptr) {
        // A statement that yields no result set, such as an INSERT, has no metadata and counts as
        // zero rows rather than as a failure.
        const MetadataPtr meta(lib().mysql_stmt_result_metadata(stmt_));
        if (!meta) {
            return std::vector<TextRow>{};
        }
        const unsigned count = lib().mysql_num_fields(meta.get());
        MYSQL_FIELD* fields = lib().mysql_fetch_fields(meta.get());
        std::vector<TextRow> out;
        // This has to be set before the result is stored, because the library works out each
        // column's max_length while storing, and bind() sizes the text buffers by it.
        const my_bool update_max = 1;
        lib().mysql_stmt_attr_set(stmt_, STMT_ATTR_UPDATE_MAX_LENGTH, &update_max);
        if (lib().mysql_stmt_store_result(stmt_) != 0) {
            return tl::unexpected(stmt_error(stmt_));
        }
        ResultBuffers buffers;
        if (!buffers.bind(stmt_, fields, count, true)) {
            return tl::unexpected(stmt_error(stmt_));
        }
        int rc = 0;
        // fetch() gives 0 for each row, so the loop ends either at MYSQL_NO_DATA or at an error.
        // The check after the loop tells the two apart, so a result cut short by a failure is not
        // returned as if complete.
        while ((rc = buffers.fetch(stmt_)) == 0) {
            TextRow row;
            row.reserve(count);
            for (unsigned i = 0; i < count; ++i) {
                row.emplace_back(std::string(fields[i].name, fields[i].name_length),
                                 buffers.text(i));
            }
            // `out` is still empty while the first row is being read, so the flag describes that
            // row alone. With no rows it keeps the value the caller gave it.
            if (out.empty() && first_is_null != nullptr && count > 0) {
                *first_is_null = buffers.nulls[0] != 0;
            }
            out.push_back(std::move(row));
        }
        if (rc != MYSQL_NO_DATA) {
            return tl::unexpected(stmt_error(stmt_));
        }
        return out;
    }

    // The first column's type, for the single-value readings.
    std::optional<MYSQL_FIELD> first_field() const {
        // The field is returned as a copy because `meta` is freed on return. Pointers inside the
        // copy, such as its name, should not be followed afterwards; the callers look at its type,
        // flags and character set number.
        const MetadataPtr meta(lib().mysql_stmt_result_metadata(stmt_));
        if (!meta) {
            return std::nullopt;
        }
        std::optional<MYSQL_FIELD> f;
        if (lib().mysql_num_fields(meta.get()) > 0) {
            f = lib().mysql_fetch_fields(meta.get())[0];
        }
        return f;
    }

  private:
    MYSQL_STMT* stmt_;
    StmtPtr owned_;
};

// Takes ownership of the handle: from here on it is closed when the connection object is
// destroyed.
MysqlConnection::MysqlConnection(st_mysql* mysql, MysqlOptions options)
    : mysql_(mysql), options_(std::move(options)) {}

void MysqlConnection::Close::operator()(st_mysql* mysql) const {
    lib().mysql_close(mysql);
}

void MysqlConnection::CloseStatement::operator()(st_mysql_stmt* stmt) const {
    lib().mysql_stmt_close(stmt);
}

namespace {

const char* or_null(const std::string& text) {
    return text.empty() ? nullptr : text.c_str();
}

// TLS over TCP as the address's options ask; whenever the server offers it unless told
// otherwise. A local socket is as private as the server's own files, and the server treats it
// so (require_secure_transport lets it through): no TLS there.
void ask_for_tls(MYSQL* mysql, const db::MysqlTls& tls) {
    if (tls.mode == db::SslMode::Disabled) {
        return;
    }
    // Asks for TLS when the server offers it; with a certificate authority the server's
    // certificate is checked against it.
    lib().mysql_ssl_set(mysql, or_null(tls.key), or_null(tls.cert), or_null(tls.ca),
                        or_null(tls.capath), or_null(tls.cipher));
    if (!tls.crl.empty()) {
        lib().mysql_options(mysql, MYSQL_OPT_SSL_CRL, tls.crl.c_str());
    }
    if (!tls.crlpath.empty()) {
        lib().mysql_options(mysql, MYSQL_OPT_SSL_CRLPATH, tls.crlpath.c_str());
    }
    if (!tls.version.empty()) {
        lib().mysql_options(mysql, MARIADB_OPT_TLS_VERSION, tls.version.c_str());
    }
    if (tls.mode == db::SslMode::VerifyIdentity) {
        // The certificate's chain and the host it names; a server without TLS is refused
        // before the login.
        const my_bool verify = 1;
        lib().mysql_options(mysql, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
    }
}

// Where the login goes: a local socket, or TCP to the host.
struct Endpoint {
    const char* host;
    const char* socket;
};

// The connection's options before the login: its wait, character set and transport.
Endpoint set_connect_options(MYSQL* mysql, const MysqlOptions& options,
                             std::chrono::seconds timeout) {
    const unsigned timeout_secs = static_cast<unsigned>(std::max<long long>(timeout.count(), 1));
    lib().mysql_options(mysql, MYSQL_OPT_CONNECT_TIMEOUT, &timeout_secs);
    lib().mysql_options(mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    if (!options.socket.empty()) {
        const unsigned protocol = MYSQL_PROTOCOL_SOCKET;
        lib().mysql_options(mysql, MYSQL_OPT_PROTOCOL, &protocol);
        return Endpoint{"localhost", options.socket.c_str()};
    }
    const unsigned protocol = MYSQL_PROTOCOL_TCP;
    lib().mysql_options(mysql, MYSQL_OPT_PROTOCOL, &protocol);
    ask_for_tls(mysql, options.tls);
    return Endpoint{options.host.c_str(), nullptr};
}

// The failed login's error, classified.
ConnectFailure login_failure(MYSQL* mysql, const MysqlOptions& options) {
    const unsigned number = lib().mysql_errno(mysql);
    ConnectFailure failure;
    failure.server_errno = static_cast<int>(number);
    failure.text = server_error(number, lib().mysql_sqlstate(mysql), lib().mysql_error(mysql));
    failure.kind = failure_kind(number);
    // Over TCP the client reports a connection the host turned away as "can't connect"
    // (2002 or 2003); the system error in its text is not reliable, so both count as
    // refused and are waited for like a server that is still starting.
    if (options.socket.empty() && (number == CR_CONNECTION_ERROR || number == CR_CONN_HOST_ERROR)) {
        failure.kind = DbFailure::Refused;
    }
    // An account's own connection limit names the resource; its other limits are quotas
    // by the hour, which waiting would not lift.
    if (number == ER_USER_LIMIT_REACHED &&
        failure.text.find("max_user_connections") != std::string::npos) {
        failure.kind = DbFailure::NoFreeSlot;
    }
    return failure;
}

}  // namespace

tl::expected<MysqlConnection, ConnectFailure> MysqlConnection::open(const MysqlOptions& options,
                                                                    std::chrono::seconds timeout) {
    if (auto loaded = load_libmariadb(); !loaded) {
        return tl::unexpected(ConnectFailure{loaded.error()});
    }
    MYSQL* mysql = lib().mysql_init(nullptr);
    if (mysql == nullptr) {
        return tl::unexpected(ConnectFailure{"out of memory"});
    }
    const Endpoint endpoint = set_connect_options(mysql, options, timeout);
    if (lib().mysql_real_connect(mysql, endpoint.host, options.user.c_str(),
                                 options.password.c_str(),
                                 options.database.empty() ? nullptr : options.database.c_str(),
                                 options.port, endpoint.socket, 0) == nullptr) {
        ConnectFailure failure = login_failure(mysql, options);
        lib().mysql_close(mysql);
        return tl::unexpected(std::move(failure));
    }
    // Asked for, the client library still goes on without TLS when the server offers none;
    // a mode that requires it refuses such a server here, before any statement.
    const bool required = options.tls.mode == db::SslMode::Required ||
                          options.tls.mode == db::SslMode::VerifyCa ||
                          options.tls.mode == db::SslMode::VerifyIdentity;
    if (options.socket.empty() && required && lib().mysql_get_ssl_cipher(mysql) == nullptr) {
        lib().mysql_close(mysql);
        return tl::unexpected(
            ConnectFailure{fmt::format("the server does not offer TLS, which ssl-mode={} asks for",
                                       db::ssl_mode_name(options.tls.mode))});
    }
    MysqlConnection connection(mysql, options);
    TRY(connection.join_cluster());
    return connection;
}

tl::expected<void, ConnectFailure> MysqlConnection::join_cluster() {
    // A Galera node that has not joined the cluster's primary component yet takes the login,
    // then refuses every statement on a table (1047): as good as no connection yet. A server
    // that is no cluster node says it is not ready either.
    const auto says = [&](std::string_view show, std::string_view value) {
        auto rows = query(show, {});
        return rows && !rows->empty() && rows->front().size() == 2 &&
               rows->front()[1].second == value;
    };
    cluster_node_ = says("SHOW GLOBAL VARIABLES LIKE 'wsrep_on'", "ON");
    if (cluster_node_ && says("SHOW STATUS LIKE 'wsrep_ready'", "OFF")) {
        ConnectFailure failure;
        failure.server_errno = ER_UNKNOWN_COM_ERROR;
        failure.text = "the Galera node is not ready for clients yet (wsrep_ready is OFF)";
        failure.kind = DbFailure::NotReady;
        return tl::unexpected(std::move(failure));
    }
    // A node applies what the others commit a moment after they do: each read of this session
    // first waits until the node has applied all the cluster had committed when it was sent, so
    // that the run never decides on a look that another node's commit has overtaken.
    if (cluster_node_) {
        if (auto causal = simple("SET SESSION wsrep_sync_wait = 1"); !causal) {
            ConnectFailure failure;
            failure.text = causal.error().text;
            failure.kind = causal.error().kind;
            return tl::unexpected(std::move(failure));
        }
    }
    return {};
}

tl::expected<MysqlConnection, ConnectFailure> MysqlConnection::open_another(
    const std::string& host, unsigned port, std::chrono::seconds timeout) const {
    MysqlOptions options = options_;
    options.host = host;
    options.port = port == 0 ? options_.port : port;
    options.socket.clear();
    return open(options, timeout);
}

DbError MysqlConnection::error_text() const {
    return server_failure(lib().mysql_errno(mysql_.get()), lib().mysql_sqlstate(mysql_.get()),
                          lib().mysql_error(mysql_.get()));
}

DbResult<MysqlConnection::Statement> MysqlConnection::run(std::string_view sql,
                                                          std::span<const SqlParam> params) {
    std::optional<Statement> statement;
    const bool keep = Cache::worth_keeping(params);
    if (keep) {
        if (const StmtPtr* kept = cache_.find(sql)) {
            statement.emplace(kept->get());
        }
    }
    if (!statement) {
        StmtPtr fresh(lib().mysql_stmt_init(mysql_.get()));
        if (!fresh) {
            return tl::unexpected(error_text());
        }
        if (lib().mysql_stmt_prepare(fresh.get(), sql.data(), sql.size()) != 0) {
            return tl::unexpected(stmt_error(fresh.get()));
        }
        if (keep) {
            statement.emplace(cache_.keep(std::string(sql), std::move(fresh)).get());
        } else {
            statement.emplace(std::move(fresh));
        }
    }
    MYSQL_STMT* stmt = statement->get();

    std::vector<MYSQL_BIND> binds(params.size());
    std::vector<my_bool> nulls(params.size(), 0);
    for (std::size_t i = 0; i < params.size(); ++i) {
        MYSQL_BIND& b = binds[i];
        const SqlParam::Value& v = params[i].value;
        if (const auto* n = std::get_if<std::int64_t>(&v)) {
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = const_cast<std::int64_t*>(n);
        } else if (const auto* d = std::get_if<double>(&v)) {
            b.buffer_type = MYSQL_TYPE_DOUBLE;
            b.buffer = const_cast<double*>(d);
        } else if (const auto* t = std::get_if<std::string>(&v)) {
            b.buffer_type = MYSQL_TYPE_STRING;
            b.buffer = const_cast<char*>(t->data());
            b.buffer_length = t->size();
        } else {
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            nulls[i] = 1;
            b.is_null = &nulls[i];
        }
    }
    if (!params.empty() && lib().mysql_stmt_bind_param(stmt, binds.data()) != 0) {
        return tl::unexpected(stmt_error(stmt));
    }
    if (lib().mysql_stmt_execute(stmt) != 0) {
        return tl::unexpected(stmt_error(stmt));
    }
    return std::move(*statement);
}

DbResult<std::uint64_t> MysqlConnection::execute(std::string_view sql,
                                                 std::span<const SqlParam> params) {
    TRY_ASSIGN(const Statement statement, run(sql, params));
    const my_ulonglong affected = lib().mysql_stmt_affected_rows(statement.get());
    return affected == static_cast<my_ulonglong>(-1) ? 0 : static_cast<std::uint64_t>(affected);
}

DbResult<std::vector<TextRow>> MysqlConnection::query(std::string_view sql,
                                                      std::span<const SqlParam> params) {
    TRY_ASSIGN(Statement statement, run(sql, params));
    return statement.rows();
}

// Three outcomes have to stay distinct: no row (`text` empty), a real NULL (`null` set, `text`
// reading "NULL") and a stored string that happens to read "NULL" (`null` false).
struct MysqlConnection::FirstValue {
    std::optional<MYSQL_FIELD> field;
    bool null = false;
    std::optional<std::string> text;
};

DbResult<MysqlConnection::FirstValue> MysqlConnection::first_value(std::string_view sql) {
    TRY_ASSIGN(Statement statement, run(sql, {}));
    FirstValue first;
    first.field = statement.first_field();
    TRY_ASSIGN(std::vector<TextRow> rows, statement.rows(&first.null));
    if (!rows.empty()) {
        first.text = std::move(rows.front().front().second);
    }
    return first;
}

DbResult<std::int64_t> MysqlConnection::query_i64(std::string_view sql) {
    TRY_ASSIGN(const FirstValue first, first_value(sql));
    if (!first.text) {
        return tl::unexpected(std::string(NO_ROWS_TEXT));
    }
    if (!first.field || !is_signed_integer(*first.field) || first.null) {
        return tl::unexpected(std::string("column 0 is not a signed integer"));
    }
    return std::stoll(*first.text);
}

DbResult<std::optional<std::string>> MysqlConnection::query_optional_text(std::string_view sql) {
    TRY_ASSIGN(FirstValue first, first_value(sql));
    if (!first.text) {
        return std::nullopt;
    }
    if (!first.field || !is_character_text(*first.field) || first.null) {
        return tl::unexpected(std::string("column 0 is not text"));
    }
    return std::move(first.text);
}

DbResult<std::vector<TextRow>> MysqlConnection::show(std::string_view statement) {
    TRY(simple(statement));
    const MetadataPtr result(lib().mysql_store_result(mysql_.get()));
    if (!result) {
        if (lib().mysql_errno(mysql_.get()) != 0) {
            return tl::unexpected(error_text());
        }
        return std::vector<TextRow>{};
    }
    const unsigned count = lib().mysql_num_fields(result.get());
    const MYSQL_FIELD* fields = lib().mysql_fetch_fields(result.get());
    std::vector<TextRow> rows;
    while (MYSQL_ROW row = lib().mysql_fetch_row(result.get())) {
        const unsigned long* lengths = lib().mysql_fetch_lengths(result.get());
        TextRow text;
        for (unsigned i = 0; i < count; ++i) {
            std::string value =
                row[i] == nullptr ? std::string(NULL_TEXT) : std::string(row[i], lengths[i]);
            if (!core::is_valid_utf8(value)) {
                value = NULL_TEXT;
            }
            text.emplace_back(fields[i].name, std::move(value));
        }
        rows.push_back(std::move(text));
    }
    return rows;
}

// Sends the SQL as a plain query, past run() and the statement cache. It reads no result, so it
// suits only statements that return no rows: an unread result would block the connection's next
// command.
DbResult<void> MysqlConnection::simple(std::string_view sql) {
    if (lib().mysql_real_query(mysql_.get(), sql.data(), sql.size()) != 0) {
        return tl::unexpected(error_text());
    }
    return {};
}

DbResult<void> MysqlConnection::read_in_chunks(std::string_view sql, std::size_t chunk_rows,
                                               const ChunkSink& sink) {
    // Waited for like the run's own connection: on a server the fleet keeps full, the slot
    // may come a moment later.
    auto reader =
        with_connect_retries([&](std::chrono::seconds timeout) { return open(options_, timeout); },
                             std::chrono::steady_clock::now() + CONNECT_BUDGET,
                             [](const std::string& text) { return mask_credentials(text); });
    if (!reader) {
        return tl::unexpected(connect_error(std::move(reader.error())));
    }
    // The server gives up on a reader that takes no rows for net_write_timeout (60 s by
    // default); while the sink writes a page the reader waits, however long that takes.
    TRY(reader->simple("SET SESSION net_write_timeout = 86400"));
    StmtPtr owned(lib().mysql_stmt_init(reader->mysql_.get()));
    if (!owned) {
        return tl::unexpected(reader->error_text());
    }
    // Rows are fetched as the server sends them, never stored whole on this side.
    Statement statement(std::move(owned));
    MYSQL_STMT* stmt = statement.get();
    if (lib().mysql_stmt_prepare(stmt, sql.data(), sql.size()) != 0 ||
        lib().mysql_stmt_execute(stmt) != 0) {
        return tl::unexpected(stmt_error(stmt));
    }
    const MetadataPtr meta(lib().mysql_stmt_result_metadata(stmt));
    if (!meta) {
        return {};
    }
    const unsigned count = lib().mysql_num_fields(meta.get());
    MYSQL_FIELD* fields = lib().mysql_fetch_fields(meta.get());
    RowChunk chunk;
    for (unsigned i = 0; i < count; ++i) {
        chunk.columns.emplace_back(fields[i].name, fields[i].name_length);
    }
    ResultBuffers buffers;
    if (!buffers.bind(stmt, fields, count, false)) {
        return tl::unexpected(stmt_error(stmt));
    }
    std::string scratch;
    return read_chunks(
        chunk, chunk_rows,
        [&](RowChunk& into, std::size_t row) -> DbResult<bool> {
            const int rc = buffers.fetch(stmt);
            if (rc == MYSQL_NO_DATA) {
                return false;
            }
            if (rc != 0) {
                return tl::unexpected(stmt_error(stmt));
            }
            for (unsigned i = 0; i < count; ++i) {
                buffers.put(i, into, row, scratch);
            }
            return true;
        },
        sink);
}

DbResult<std::uint64_t> MysqlConnection::bulk_insert(std::string_view table,
                                                     std::span<const std::string_view> columns,
                                                     std::span<const SqlParam> values) {
    if (values.empty()) {
        return 0;
    }
    TRY_ASSIGN(auto transaction, Transaction<MysqlConnection>::begin(*this));
    const std::size_t width = columns.size();
    const std::size_t rows = values.size() / width;
    const std::string full = multi_row_insert_sql(table, columns, kRowsPerInsert);
    std::uint64_t total = 0;
    for (std::size_t first = 0; first < rows; first += kRowsPerInsert) {
        const std::size_t n = std::min(kRowsPerInsert, rows - first);
        TRY_ASSIGN(const std::uint64_t inserted,
                   execute(n == kRowsPerInsert ? full : multi_row_insert_sql(table, columns, n),
                           values.subspan(first * width, n * width)));
        total += inserted;
    }
    TRY(transaction.commit());
    return total;
}

DbResult<bool> MysqlConnection::begin(TransactionKind kind) {
    if (kind == TransactionKind::Look) {
        return false;
    }
    return simple("START TRANSACTION").map([] { return true; });
}

bool MysqlConnection::in_transaction() const {
    unsigned int status = 0;
    if (lib().mariadb_get_infov(mysql_.get(), MARIADB_CONNECTION_SERVER_STATUS, &status) != 0) {
        return false;
    }
    return (status & SERVER_STATUS_IN_TRANS) != 0;
}

// Uses the library's own call, with its result checked: bulk_insert() may report its total only
// once the server has accepted the commit.
DbResult<void> MysqlConnection::commit() {
    if (lib().mysql_commit(mysql_.get()) != 0) {
        return tl::unexpected(error_text());
    }
    return {};
}

DbResult<void> MysqlConnection::rollback() {
    if (lib().mysql_rollback(mysql_.get()) != 0) {
        return tl::unexpected(error_text());
    }
    return {};
}

}  // namespace kelstats::db
