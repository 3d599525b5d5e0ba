/*
 * Runs SQL over one MySQL or MariaDB connection through a client library loaded at run time, and
 * turns results into text rows or typed chunks. open() loads the library, connects and hands the
 * handle to a MysqlConnection. run() then prepares or reuses a statement, binds the parameters and
 * executes it; execute(), query() and the single-value readings take what they need from the
 * Statement it returns. ResultBuffers gives column types their reading, for stored and streamed
 * results alike. Statements with parameters stay prepared until the connection ends, while
 * streaming uses a second connection opened with the kept options.
 */
#include "db/mysql_connection.hpp"

#include <errmsg.h>
#include <fmt/format.h>

#include <charconv>

#include "core/text.hpp"
#include "db/client_libraries.hpp"
#include "db/credentials.hpp"
#include "db/value_text.hpp"

namespace kelstats::db {

namespace {

// Only reached once the library has been loaded by open().
const LibMariadb& lib() {
    return libmariadb();
}

// The character set number of columns that hold bytes. The protocol sends TEXT and BLOB columns
// under the same type codes, so this number is what tells them apart.
constexpr unsigned kBinaryCharset = 63;

// Gives texts such as "1045 (28000): Access denied": error number, SQLSTATE, message.
std::string server_error(unsigned number, const char* sqlstate, const char* message) {
    return fmt::format("{} ({}): {}", number, sqlstate, message);
}

// Statement calls leave their error in the statement, not in the connection, so it has to be read
// before the statement is closed.
std::string stmt_error(MYSQL_STMT* stmt) {
    return server_error(lib().mysql_stmt_errno(stmt), lib().mysql_stmt_sqlstate(stmt),
                        lib().mysql_stmt_error(stmt));
}

// Unsigned columns fail the test: a BIGINT UNSIGNED can hold values beyond the signed 64-bit range
// the integer buffers have.
bool is_signed_integer(const MYSQL_FIELD& f) {
    switch (f.type) {
        case MYSQL_TYPE_TINY:
        case MYSQL_TYPE_SHORT:
        case MYSQL_TYPE_INT24:
        case MYSQL_TYPE_LONG:
        case MYSQL_TYPE_LONGLONG:
            return (f.flags & UNSIGNED_FLAG) == 0;
        default:
            return false;
    }
}

// DECIMAL is kept out of this and read as text, so its digits never pass through a double.
bool is_floating(const MYSQL_FIELD& f) {
    return f.type == MYSQL_TYPE_FLOAT || f.type == MYSQL_TYPE_DOUBLE;
}

bool is_decimal(const MYSQL_FIELD& f) {
    return f.type == MYSQL_TYPE_NEWDECIMAL || f.type == MYSQL_TYPE_DECIMAL;
}

bool is_character_text(const MYSQL_FIELD& f) {
    switch (f.type) {
        case MYSQL_TYPE_STRING:
        case MYSQL_TYPE_VAR_STRING:
        case MYSQL_TYPE_VARCHAR:
        case MYSQL_TYPE_TINY_BLOB:
        case MYSQL_TYPE_MEDIUM_BLOB:
        case MYSQL_TYPE_LONG_BLOB:
        case MYSQL_TYPE_BLOB:
        case MYSQL_TYPE_ENUM:
        case MYSQL_TYPE_SET:
        case MYSQL_TYPE_JSON:
            return f.charsetnr != kBinaryCharset;
        default:
            return false;
    }
}

// Output buffers for one result row, bound by the column's reading. Text buffers start at
// the longest value when the result is stored, or small when rows are streamed; a value that
// does not fit is fetched again into a buffer grown to its length.
struct ResultBuffers {
    // Points into the result's metadata, which must not be freed while text() or put() may still
    // be called.
    MYSQL_FIELD* fields = nullptr;
    // After bind() these hold addresses of elements in the vectors below, so a vector may not be
    // resized, nor this object copied and the copy used, without binding again.
    std::vector<MYSQL_BIND> binds;
    std::vector<long long> integers;
    std::vector<double> doubles;
    std::vector<std::string> texts;
    std::vector<unsigned long> lengths;
    std::vector<my_bool> nulls;
    std::vector<my_bool> errors;

    // Binds every column of `stmt`'s result.
    bool bind(MYSQL_STMT* stmt, MYSQL_FIELD* result_fields, unsigned count, bool stored) {
        fields = result_fields;
        // All vectors get their full size before the loop takes the first address from them.
        binds.assign(count, MYSQL_BIND{});
        integers.assign(count, 0);
        doubles.assign(count, 0);
        texts.assign(count, std::string());
        lengths.assign(count, 0);
        nulls.assign(count, 0);
        errors.assign(count, 0);
        for (unsigned i = 0; i < count; ++i) {
            MYSQL_BIND& b = binds[i];
            b.is_null = &nulls[i];
            b.length = &lengths[i];
            b.error = &errors[i];
            if (is_signed_integer(fields[i])) {
                b.buffer_type = MYSQL_TYPE_LONGLONG;
                b.buffer = &integers[i];
            } else if (is_floating(fields[i])) {
                b.buffer_type = MYSQL_TYPE_DOUBLE;
                b.buffer = &doubles[i];
            } else {
                // +1 keeps room for the library's terminator.
                texts[i].resize((stored ? std::max<unsigned long>(fields[i].max_length, 1) : 63) +
                                1);
                // Whatever is neither a signed integer nor floating is fetched as a string. A
                // stored result whose longest value has 10 bytes gets a buffer of 11, one with
                // only empty values gets 2, and a streamed column starts at 64.
                b.buffer_type = MYSQL_TYPE_STRING;
                b.buffer = texts[i].data();
                b.buffer_length = texts[i].size();
            }
        }
        return lib().mysql_stmt_bind_result(stmt, binds.data()) == 0;
    }

    // Fetches the next row: 0 for a row, MYSQL_NO_DATA at the end, anything else an error.
    int fetch(MYSQL_STMT* stmt) {
        const int rc = lib().mysql_stmt_fetch(stmt);
        // A complete row, the end of the result and an error all pass straight through; only a
        // truncated row needs the work below.
        if (rc != MYSQL_DATA_TRUNCATED) {
            return rc;
        }
        bool grown = false;
        for (std::size_t i = 0; i < binds.size(); ++i) {
            // Only strings can be cured by a larger buffer; a truncation flagged on a number
            // leaves its value as fetched.
            if (!errors[i] || binds[i].buffer_type != MYSQL_TYPE_STRING) {
                continue;
            }
            // The library reports the full length even when it cut the value: 200 bytes met by a
            // 64-byte buffer give a length of 200 and a new buffer of 201.
            texts[i].resize(lengths[i] + 1);
            binds[i].buffer = texts[i].data();
            binds[i].buffer_length = texts[i].size();
            // Reads this one column of the current row again from offset 0, without moving on to
            // the next row.
            if (lib().mysql_stmt_fetch_column(stmt, &binds[i], static_cast<unsigned>(i), 0) != 0) {
                return 1;
            }
            grown = true;
        }
        // Later rows are fetched into the grown buffers.
        if (grown && lib().mysql_stmt_bind_result(stmt, binds.data()) != 0) {
            return 1;
        }
        return 0;
    }

    // Writes column `i` of the row last fetched. NULL, a type without a reading here (unsigned
    // integers, dates, byte strings) and text that is not valid UTF-8 all give NULL_TEXT, so a
    // caller that must know a real NULL has to look at `nulls`.
    void text(unsigned i, std::string& out) const {
        const MYSQL_FIELD& f = fields[i];
        if (nulls[i]) {
            out.assign(NULL_TEXT);
        } else if (is_signed_integer(f)) {
            // The longest value, -9223372036854775808, takes 20 characters, so the conversion
            // cannot run out of room.
            char buffer[24];
            const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, integers[i]);
            out.assign(buffer, end);
        } else if (is_floating(f)) {
            out = float_text(doubles[i]);
        } else if (is_decimal(f) || is_character_text(f)) {
            // The buffer may be larger than this value and still hold bytes of an earlier row, so
            // the reported length decides where the text ends.
            out.assign(texts[i].data(), std::min<std::size_t>(lengths[i], texts[i].size()));
            if (!core::is_valid_utf8(out)) {
                out.assign(NULL_TEXT);
            }
        } else {
            out.assign(NULL_TEXT);
        }
    }

    std::string text(unsigned i) const {
        std::string out;
        text(i, out);
        return out;
    }

    // Puts the value into the chunk, numbers as numbers; `scratch` holds a text meanwhile.
    void put(unsigned i, RowChunk& chunk, std::size_t row, std::string& scratch) const {
        // A NULL in a numeric column takes the last branch and enters the chunk as NULL_TEXT, so a
        // numeric column may hold both numbers and text.
        if (!nulls[i] && is_signed_integer(fields[i])) {
            chunk.set_integer(row, i, integers[i]);
        } else if (!nulls[i] && is_floating(fields[i])) {
            chunk.set_real(row, i, doubles[i]);
        } else {
            text(i, scratch);
            chunk.set_text(row, i, scratch);
        }
    }
};

// Rows per multi-row INSERT: ten columns make 10000 parameters, well inside the protocol's
// 65535, and a packet far below the server's default limit.
constexpr std::size_t kRowsPerInsert = 1000;

}  // namespace

// A statement that has run: a cached one only lets go of its result, ready to run again (a
// reset would cost a round trip to the server per execution); others are closed.
class MysqlConnection::Statement {
  public:
    // With `cached` set the handle still belongs to the connection's cache, and this object must
    // be gone before the same text is run again.
    Statement(MYSQL_STMT* stmt, bool cached) : stmt_(stmt), cached_(cached) {}
    // The source is left without a handle, so its destructor does nothing and the result is
    // released once.
    Statement(Statement&& o) noexcept
        : stmt_(std::exchange(o.stmt_, nullptr)), cached_(o.cached_) {}
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement& operator=(Statement&&) = delete;
    ~Statement() {
        if (stmt_ == nullptr) {
            return;
        }
        // Needed for cached statements too: a result still pending would make the connection
        // refuse its next command.
        lib().mysql_stmt_free_result(stmt_);
        if (!cached_) {
            lib().mysql_stmt_close(stmt_);
        }
    }
    MYSQL_STMT* get() const { return stmt_; }

    // All rows of the result, as text; `first_is_null` learns whether the first value was
    // a real NULL rather than a text that reads the same.
    DbResult<std::vector<TextRow>> rows(bool* first_is_null = nullptr) {
        MYSQL_RES* meta = lib().mysql_stmt_result_metadata(stmt_);
        // No metadata means the statement yields no result set, as with an INSERT; that is an
        // empty list, not an error.
        if (meta == nullptr) {
            return std::vector<TextRow>{};
        }
        const unsigned count = lib().mysql_num_fields(meta);
        MYSQL_FIELD* fields = lib().mysql_fetch_fields(meta);
        std::vector<TextRow> out;
        const my_bool update_max = 1;
        // Has to be set before the result is stored, since the library works out each column's
        // max_length while storing, and bind() sizes the text buffers by it.
        lib().mysql_stmt_attr_set(stmt_, STMT_ATTR_UPDATE_MAX_LENGTH, &update_max);
        if (lib().mysql_stmt_store_result(stmt_) != 0) {
            lib().mysql_free_result(meta);
            return tl::unexpected(stmt_error(stmt_));
        }
        ResultBuffers buffers;
        if (!buffers.bind(stmt_, fields, count, true)) {
            lib().mysql_free_result(meta);
            return tl::unexpected(stmt_error(stmt_));
        }
        int rc = 0;
        while ((rc = buffers.fetch(stmt_)) == 0) {
            TextRow row;
            row.reserve(count);
            for (unsigned i = 0; i < count; ++i) {
                row.emplace_back(std::string(fields[i].name, fields[i].name_length),
                                 buffers.text(i));
            }
            // Written for the first row only. With no rows the caller's value stays untouched, so
            // it has to be initialised.
            if (out.empty() && first_is_null != nullptr && count > 0) {
                *first_is_null = buffers.nulls[0] != 0;
            }
            out.push_back(std::move(row));
        }
        // Freed only after the loop, because the column names and the buffers' readings use
        // `fields` up to the last row.
        lib().mysql_free_result(meta);
        if (rc != MYSQL_NO_DATA) {
            return tl::unexpected(stmt_error(stmt_));
        }
        return out;
    }

    // The first column's type, for the single-value readings.
    std::optional<MYSQL_FIELD> first_field() const {
        MYSQL_RES* meta = lib().mysql_stmt_result_metadata(stmt_);
        if (meta == nullptr) {
            return std::nullopt;
        }
        // A copy that outlives the metadata. Only its plain numbers (type, flags, character set)
        // may be used afterwards; its string pointers are not its own.
        std::optional<MYSQL_FIELD> f;
        if (lib().mysql_num_fields(meta) > 0) {
            f = lib().mysql_fetch_fields(meta)[0];
        }
        lib().mysql_free_result(meta);
        return f;
    }

  private:
    MYSQL_STMT* stmt_;
    bool cached_;
};

tl::expected<MysqlOptions, std::string> parse_mysql_url(std::string_view url) {
    constexpr std::string_view scheme = "mysql://";
    if (!url.starts_with(scheme)) {
        return tl::unexpected(std::string("connection address does not start with mysql://"));
    }
    std::string_view rest = url.substr(scheme.size());
    MysqlOptions options;
    // The last '@' ends the credentials and the first ':' within them ends the user: "u:a:b@c@h"
    // gives user "u", password "a:b@c" and host "h".
    if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
        const std::string_view credentials = rest.substr(0, at);
        const std::size_t colon = credentials.find(':');
        options.user = percent_decode(credentials.substr(0, colon));
        if (colon != std::string_view::npos) {
            options.password = percent_decode(credentials.substr(colon + 1));
        }
        rest = rest.substr(at + 1);
    }
    const std::size_t slash = rest.find('/');
    std::string_view host_port = rest.substr(0, slash);
    if (slash != std::string_view::npos) {
        options.database = percent_decode(rest.substr(slash + 1));
    }
    const std::size_t bracket = host_port.rfind(']');
    const std::size_t colon = host_port.rfind(':');
    // A colon inside an IPv6 address is no port separator. In "[::1]" the last colon stands before
    // the bracket, so there is no port; in "[::1]:3307" it stands after it, and the port is 3307.
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
        const std::string_view port = host_port.substr(colon + 1);
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        // The whole text must be a number from 1 to 65535: "", "33x", "0" and "65536" are all
        // turned down.
        if (port.empty() || ec != std::errc{} || end != port.data() + port.size() || value == 0 ||
            value > 65535) {
            return tl::unexpected(fmt::format("invalid port number: '{}'", port));
        }
        options.port = value;
        host_port = host_port.substr(0, colon);
    }
    // The brackets belong to the address notation only; the client library is given "::1".
    if (host_port.size() >= 2 && host_port.front() == '[' && host_port.back() == ']') {
        host_port = host_port.substr(1, host_port.size() - 2);
    }
    if (host_port.empty()) {
        return tl::unexpected(std::string("connection address names no host"));
    }
    options.host = host_port;
    return options;
}

MysqlConnection::MysqlConnection(st_mysql* mysql, MysqlOptions options,
                                 std::chrono::seconds timeout)
    : mysql_(mysql), options_(std::move(options)), timeout_(timeout) {}

MysqlConnection::MysqlConnection(MysqlConnection&& o) noexcept
    : mysql_(std::exchange(o.mysql_, nullptr)),
      options_(std::move(o.options_)),
      timeout_(o.timeout_),
      cache_(std::move(o.cache_)) {}

MysqlConnection& MysqlConnection::operator=(MysqlConnection&& o) noexcept {
    if (this != &o) {
        this->~MysqlConnection();
        mysql_ = std::exchange(o.mysql_, nullptr);
        options_ = std::move(o.options_);
        timeout_ = o.timeout_;
        cache_ = std::move(o.cache_);
    }
    return *this;
}

MysqlConnection::~MysqlConnection() {
    for (auto& [sql, stmt] : cache_) {
        lib().mysql_stmt_close(stmt);
    }
    cache_.clear();
    if (mysql_ != nullptr) {
        lib().mysql_close(mysql_);
        mysql_ = nullptr;
    }
}

// Connects over the Unix socket when options.socket is set, otherwise over TCP to host and port.
// On failure the handle is closed here; on success the returned object owns it.
tl::expected<MysqlConnection, ConnectFailure> MysqlConnection::open(const MysqlOptions& options,
                                                                    std::chrono::seconds timeout) {
    if (auto loaded = load_libmariadb(); !loaded) {
        return tl::unexpected(ConnectFailure{loaded.error()});
    }
    MYSQL* mysql = lib().mysql_init(nullptr);
    if (mysql == nullptr) {
        return tl::unexpected(ConnectFailure{"out of memory"});
    }
    // The option counts whole seconds, and anything below one is raised to one.
    const unsigned timeout_secs = static_cast<unsigned>(std::max<long long>(timeout.count(), 1));
    lib().mysql_options(mysql, MYSQL_OPT_CONNECT_TIMEOUT, &timeout_secs);
    lib().mysql_options(mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    const char* host = options.host.c_str();
    const char* socket = nullptr;
    if (!options.socket.empty()) {
        const unsigned protocol = MYSQL_PROTOCOL_SOCKET;
        lib().mysql_options(mysql, MYSQL_OPT_PROTOCOL, &protocol);
        host = "localhost";
        socket = options.socket.c_str();
    } else {
        // Without this the client library takes the host name "localhost" to mean the Unix socket
        // and ignores the port.
        const unsigned protocol = MYSQL_PROTOCOL_TCP;
        lib().mysql_options(mysql, MYSQL_OPT_PROTOCOL, &protocol);
    }
    if (lib().mysql_real_connect(mysql, host, options.user.c_str(), options.password.c_str(),
                                 options.database.empty() ? nullptr : options.database.c_str(),
                                 options.port, socket, 0) == nullptr) {
        ConnectFailure failure;
        // Number and text are taken before mysql_close(), which frees the handle they are read
        // from.
        failure.server_errno = static_cast<int>(lib().mysql_errno(mysql));
        failure.text = server_error(lib().mysql_errno(mysql), lib().mysql_sqlstate(mysql),
                                    lib().mysql_error(mysql));
        // Over TCP the client reports a connection the host turned away as "can't connect"
        // (2002 or 2003); the system error in its text is not reliable, so both count as
        // refused and are waited for like a server that is still starting.
        failure.refused = options.socket.empty() && (failure.server_errno == CR_CONNECTION_ERROR ||
                                                     failure.server_errno == CR_CONN_HOST_ERROR);
        lib().mysql_close(mysql);
        return tl::unexpected(std::move(failure));
    }
    // The options and the timeout are kept with the connection because read_in_chunks() opens
    // another one from them.
    return MysqlConnection(mysql, options, timeout);
}

std::string MysqlConnection::error_text() const {
    return server_error(lib().mysql_errno(mysql_), lib().mysql_sqlstate(mysql_),
                        lib().mysql_error(mysql_));
}

// Executes `sql` and returns the statement with its result still unread. That result must be
// consumed or the Statement destroyed before the connection is used again.
DbResult<MysqlConnection::Statement> MysqlConnection::run(std::string_view sql,
                                                          std::span<const SqlParam> params) {
    MYSQL_STMT* stmt = nullptr;
    bool cached = false;
    // Only statements with parameters are cached, under their exact text. Each distinct text stays
    // prepared on the server until the connection closes, so values belong in `params`, not in the
    // text.
    if (!params.empty()) {
        if (auto it = cache_.find(sql); it != cache_.end()) {
            stmt = it->second;
            cached = true;
        }
    }
    if (stmt == nullptr) {
        stmt = lib().mysql_stmt_init(mysql_);
        if (stmt == nullptr) {
            return tl::unexpected(error_text());
        }
        if (lib().mysql_stmt_prepare(stmt, sql.data(), sql.size()) != 0) {
            // The message is copied out first, as closing the statement frees it.
            std::string text = stmt_error(stmt);
            lib().mysql_stmt_close(stmt);
            return tl::unexpected(std::move(text));
        }
        if (!params.empty()) {
            cache_.emplace(std::string(sql), stmt);
            cached = true;
        }
    }
    Statement statement(stmt, cached);

    // The bindings point into these vectors and into `params`, which need to last only until
    // mysql_stmt_execute() returns; a cached statement is therefore bound afresh on every run.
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
            // What is left is NULL: the type is only nominal, and no buffer is read once is_null
            // points at 1.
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
    return statement;
}

DbResult<std::uint64_t> MysqlConnection::execute(std::string_view sql,
                                                 std::span<const SqlParam> params) {
    auto statement = run(sql, params);
    if (!statement) {
        return tl::unexpected(statement.error());
    }
    const my_ulonglong affected = lib().mysql_stmt_affected_rows(statement->get());
    // All bits set is the library's mark for "no count", not a number of rows. As open() passes no
    // client flags, an UPDATE counts only the rows it really changed.
    return affected == static_cast<my_ulonglong>(-1) ? 0 : static_cast<std::uint64_t>(affected);
}

DbResult<std::vector<TextRow>> MysqlConnection::query(std::string_view sql,
                                                      std::span<const SqlParam> params) {
    auto statement = run(sql, params);
    if (!statement) {
        return tl::unexpected(statement.error());
    }
    return statement->rows();
}

// The first value of a result: `text` is empty when there was no row, while `null` marks a row
// whose value was NULL.
struct MysqlConnection::FirstValue {
    std::optional<MYSQL_FIELD> field;
    bool null = false;
    std::optional<std::string> text;
};

DbResult<MysqlConnection::FirstValue> MysqlConnection::first_value(std::string_view sql) {
    auto statement = run(sql, {});
    if (!statement) {
        return tl::unexpected(statement.error());
    }
    FirstValue first;
    // The type is kept beside the text because the text alone cannot tell a number from a string,
    // or a NULL from a value that reads the same.
    first.field = statement->first_field();
    auto rows = statement->rows(&first.null);
    if (!rows) {
        return tl::unexpected(rows.error());
    }
    if (!rows->empty()) {
        first.text = std::move(rows->front().front().second);
    }
    return first;
}

DbResult<std::int64_t> MysqlConnection::query_i64(std::string_view sql) {
    auto first = first_value(sql);
    if (!first) {
        return tl::unexpected(first.error());
    }
    if (!first->text) {
        return tl::unexpected(std::string(NO_ROWS_TEXT));
    }
    // Checked before the conversion, so std::stoll() only meets digits that text() wrote from a
    // 64-bit integer.
    if (!first->field || !is_signed_integer(*first->field) || first->null) {
        return tl::unexpected(std::string("column 0 is not a signed integer"));
    }
    return std::stoll(*first->text);
}

DbResult<std::optional<std::string>> MysqlConnection::query_optional_text(std::string_view sql) {
    auto first = first_value(sql);
    if (!first) {
        return tl::unexpected(first.error());
    }
    // Only a missing row gives nullopt; a row holding NULL is an error further down.
    if (!first->text) {
        return std::nullopt;
    }
    if (!first->field || !is_character_text(*first->field) || first->null) {
        return tl::unexpected(std::string("column 0 is not text"));
    }
    return std::move(first->text);
}

// Sends the text as it is, without preparing it. No result is fetched here, so `sql` must be a
// statement that returns no rows, or the connection is left waiting for them to be read.
DbResult<void> MysqlConnection::simple(std::string_view sql) {
    if (lib().mysql_real_query(mysql_, sql.data(), sql.size()) != 0) {
        return tl::unexpected(error_text());
    }
    return {};
}

// Streams a result to `sink` in chunks of at most `chunk_rows`, which must be at least 1. A
// streamed result occupies its connection until the last row, so it gets one of its own and the
// sink may write through this one. The reader therefore sees neither temporary tables nor, at the
// usual isolation levels, uncommitted changes of this connection.
DbResult<void> MysqlConnection::read_in_chunks(std::string_view sql, std::size_t chunk_rows,
                                               const ChunkSink& sink) {
    auto reader = open(options_, timeout_);
    if (!reader) {
        return tl::unexpected(std::move(reader.error().text));
    }
    // The server gives up on a reader that takes no rows for net_write_timeout (60 s by
    // default); while the sink writes a page the reader waits, however long that takes.
    if (auto patient = reader->simple("SET SESSION net_write_timeout = 86400"); !patient) {
        return tl::unexpected(patient.error());
    }
    MYSQL_STMT* stmt = lib().mysql_stmt_init(reader->mysql_);
    if (stmt == nullptr) {
        return tl::unexpected(reader->error_text());
    }
    // Rows are fetched as the server sends them, never stored whole on this side.
    Statement statement(stmt, false);
    if (lib().mysql_stmt_prepare(stmt, sql.data(), sql.size()) != 0 ||
        lib().mysql_stmt_execute(stmt) != 0) {
        return tl::unexpected(stmt_error(stmt));
    }
    MYSQL_RES* meta = lib().mysql_stmt_result_metadata(stmt);
    if (meta == nullptr) {
        return {};
    }
    const unsigned count = lib().mysql_num_fields(meta);
    MYSQL_FIELD* fields = lib().mysql_fetch_fields(meta);
    RowChunk chunk;
    for (unsigned i = 0; i < count; ++i) {
        chunk.columns.emplace_back(fields[i].name, fields[i].name_length);
    }
    ResultBuffers buffers;
    if (!buffers.bind(stmt, fields, count, false)) {
        lib().mysql_free_result(meta);
        return tl::unexpected(stmt_error(stmt));
    }
    std::string scratch;
    int rc = 0;
    // With 2500 rows and chunks of 1000 the sink gets 1000, 1000 and 500. With exactly 2000 a
    // third pass fetches nothing, and the empty chunk is not handed on.
    while (rc == 0) {
        chunk.clear(chunk_rows);
        while (chunk.rows < chunk_rows && (rc = buffers.fetch(stmt)) == 0) {
            for (unsigned i = 0; i < count; ++i) {
                buffers.put(i, chunk, chunk.rows, scratch);
            }
            ++chunk.rows;
        }
        // After a failed fetch the rows gathered so far are dropped, but chunks already given to
        // the sink stay with it.
        if (rc != 0 && rc != MYSQL_NO_DATA) {
            break;
        }
        // A sink that returns false ends the reading with `rc` at 0 or at the end mark, so the
        // call still succeeds; the caller has to remember why it stopped.
        if (chunk.rows > 0 && !sink(chunk)) {
            break;
        }
    }
    lib().mysql_free_result(meta);
    if (rc != 0 && rc != MYSQL_NO_DATA) {
        return tl::unexpected(stmt_error(stmt));
    }
    return {};
}

// Inserts all rows in one transaction and returns how many were inserted. `values` holds the rows
// one after another, so its size must be a multiple of the number of columns. Not for use inside
// an open transaction: START TRANSACTION would commit that one first.
DbResult<std::uint64_t> MysqlConnection::bulk_insert(std::string_view table,
                                                     std::span<const std::string_view> columns,
                                                     std::span<const SqlParam> values) {
    if (values.empty()) {
        return 0;
    }
    if (auto begun = begin(); !begun) {
        return tl::unexpected(begun.error());
    }
    const std::size_t width = columns.size();
    const std::size_t rows = values.size() / width;
    // Built once, since every full batch has the same text and so finds its prepared statement in
    // the cache.
    const std::string full = multi_row_insert_sql(table, columns, kRowsPerInsert);
    std::uint64_t total = 0;
    for (std::size_t first = 0; first < rows; first += kRowsPerInsert) {
        // 2500 rows make batches of 1000, 1000 and 500; with ten columns the second starts at
        // value 10000, and the last gets a statement of its own size.
        const std::size_t n = std::min(kRowsPerInsert, rows - first);
        auto inserted =
            execute(n == kRowsPerInsert ? full : multi_row_insert_sql(table, columns, n),
                    values.subspan(first * width, n * width));
        if (!inserted) {
            (void)rollback();
            return tl::unexpected(std::move(inserted.error()));
        }
        total += *inserted;
    }
    if (auto committed = commit(); !committed) {
        (void)rollback();
        return tl::unexpected(committed.error());
    }
    return total;
}

// Ends at commit() or rollback(); a schema change in between commits on its own, as MySQL does for
// such statements.
DbResult<void> MysqlConnection::begin() {
    return simple("START TRANSACTION");
}

DbResult<void> MysqlConnection::commit() {
    if (lib().mysql_commit(mysql_) != 0) {
        return tl::unexpected(error_text());
    }
    return {};
}

DbResult<void> MysqlConnection::rollback() {
    if (lib().mysql_rollback(mysql_) != 0) {
        return tl::unexpected(error_text());
    }
    return {};
}

}  // namespace kelstats::db
