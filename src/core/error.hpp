// The error value shared by the library modules (configuration, database engine, schema and
// migrations): one of twelve kinds, each with a fixed display text. The kinds and texts are
// the vocabulary of the whole statistics service, so some of them are never raised here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace kelstats::core {

enum class ErrorKind : int {
    Config = 0,
    Database = 1,
    Io = 2,
    Parse = 3,
    Plugin = 4,
    PluginTimeout = 5,
    DbSchemaFailure = 6,
    UnsupportedKelVersion = 7,
    UserNotFound = 8,
    UserLookupFailed = 9,
    Chart = 10,
    Migration = 11,
};

std::string_view kind_name(ErrorKind kind);

// What a database failure means for whoever decides to wait, try again or give up, as the
// driver that read the server's answer classified it. Callers decide on this, never on a
// server's codes or texts.
enum class DbFailure : std::uint8_t {
    Other,           // anything else: the run ends with it
    Refused,         // nothing takes the connection yet (the TCP connection refused)
    NotReady,        // the server answers but takes no clients yet: starting or stopping, or a
                     // cluster node that has not joined
    ConnectionLost,  // the server, or a proxy in front of it, closed the connection
    NoFreeSlot,      // every connection slot is taken
    ReadOnly,        // the server takes no writes (a standby, a read-only server)
    Aborted,         // undone to let another through: a deadlock, a cluster's certification or
                     // schema change, a serialization failure; the same work may be tried again
    LockTimeout,     // a lock wait ran out, or a table was found held before waiting
    Busy,            // SQLite: the file stayed locked by another program for the busy timeout
    Stale,           // a change found the database otherwise than the look that decided it
    Denied,          // the server refused the login, or the host it came from
};

class Error {
  public:
    static Error config(std::string message);
    static Error database(std::string message);
    // `code` is the server's own code for the failure (SQLSTATE on PostgreSQL, the error number
    // on MySQL, the result code on SQLite), for callers that must tell one failure from another
    // whatever language the server writes its messages in.
    static Error database(std::string message, std::string code,
                          DbFailure failure = DbFailure::Other);
    static Error database(std::string message, DbFailure failure);
    static Error io(std::error_code code);
    static Error parse(std::string message);
    static Error plugin(std::string plugin_name, std::string message);
    static Error plugin_timeout(std::string plugin_name, std::uint64_t timeout_secs);
    static Error db_schema_failure(std::string plugin_name, std::string message);
    static Error unsupported_kel_version(std::uint32_t version);
    static Error user_not_found(std::string username);
    static Error user_lookup_failed(std::string username, std::int32_t errno_value);
    static Error chart(std::string message);
    static Error migration(std::string message);

    ErrorKind kind() const { return kind_; }

    // "Configuration error: ...", "IO error: No such file or directory (os error 2)", ...
    std::string display() const;

    // The kind's name with its fields, texts quoted: Config("..."),
    // UserLookupFailed { username: "bob", errno: 5 }.
    std::string diagnostic() const;

    // The wrapped operating-system error, the next link of an error chain; only kind Io
    // has one.
    const std::error_code* cause() const { return kind_ == ErrorKind::Io ? &io_ : nullptr; }

    // The single text field of the one-text kinds (the message, or the user name).
    const std::string& text() const { return text_; }

    // A Database error's code from the server, empty when it has none.
    const std::string& code() const { return code_; }
    // What a Database error means (Other for every other kind).
    DbFailure failure() const { return failure_; }

  private:
    explicit Error(ErrorKind kind) : kind_(kind) {}

    ErrorKind kind_;
    std::string text_;   // message, user name or plugin name
    std::string text2_;  // message of the plugin kinds
    std::string code_;   // the server's code of a Database error
    DbFailure failure_ = DbFailure::Other;
    std::int64_t number_ = 0;
    std::error_code io_;
};

// I/O failures that carry no errno of their own.
enum class IoErrc { InvalidUtf8 = 1 };
const std::error_category& io_category();
std::error_code make_error_code(IoErrc e);

// An errno as an error code of the system category.
std::error_code os_error(int errno_value);
std::error_code last_os_error();

// How an operating-system error reads to an operator: the system's description followed by
// " (os error N)"; an I/O failure without an errno reads as its own description.
std::string describe(const std::error_code& code);

}  // namespace kelstats::core

template <>
struct std::is_error_code_enum<kelstats::core::IoErrc> : std::true_type {};
