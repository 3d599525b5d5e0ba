/*
 * Builds Error values through named factories and renders them as text. The factories store their
 * arguments in a few shared slots, and display() and diagnostic() read those slots back by kind,
 * so a factory and both renderers must agree on what a slot holds. The remaining functions make
 * std::error_code values, from an errno under the system category or from an IoErrc under a
 * category of its own, and describe() words either sort.
 */
#include "core/error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "core/text.hpp"

namespace kelstats::core {

namespace {

// A category of its own keeps IoErrc value 1 from comparing equal to errno 1, and makes describe()
// leave out the "os error" part.
class IoCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "kelstats-io"; }
    std::string message(int value) const override {
        switch (static_cast<IoErrc>(value)) {
            case IoErrc::InvalidUtf8:
                return "stream did not contain valid UTF-8";
        }
        // An error_code can carry any int, so a number that matches no enumerator still gets a
        // text.
        return "unknown I/O failure";
    }
};

}  // namespace

// diagnostic() prints these names for some kinds but spells others out in its format strings (Io,
// PluginTimeout, UnsupportedKelVersion, UserLookupFailed), so a renamed kind has to be changed in
// both places.
std::string_view kind_name(ErrorKind kind) {
    // With no default label, a compiler that checks enum switches can point out a newly added
    // kind. The return after the switch covers values outside the enumerators.
    switch (kind) {
        case ErrorKind::Config:
            return "Config";
        case ErrorKind::Database:
            return "Database";
        case ErrorKind::Io:
            return "Io";
        case ErrorKind::Parse:
            return "Parse";
        case ErrorKind::Plugin:
            return "Plugin";
        case ErrorKind::PluginTimeout:
            return "PluginTimeout";
        case ErrorKind::DbSchemaFailure:
            return "DbSchemaFailure";
        case ErrorKind::UnsupportedKelVersion:
            return "UnsupportedKelVersion";
        case ErrorKind::UserNotFound:
            return "UserNotFound";
        case ErrorKind::UserLookupFailed:
            return "UserLookupFailed";
        case ErrorKind::Chart:
            return "Chart";
        case ErrorKind::Migration:
            return "Migration";
    }
    return "Unknown";
}

Error Error::config(std::string message) {
    Error e(ErrorKind::Config);
    e.text_ = std::move(message);
    return e;
}

Error Error::database(std::string message) {
    Error e(ErrorKind::Database);
    e.text_ = std::move(message);
    return e;
}

// Builds on the one-argument form, then adds the server's code and the meaning. Neither display()
// nor diagnostic() prints these two; callers get them from code() and failure().
Error Error::database(std::string message, std::string code, DbFailure failure) {
    Error e = database(std::move(message));
    e.code_ = std::move(code);
    e.failure_ = failure;
    return e;
}

Error Error::database(std::string message, DbFailure failure) {
    // The explicit empty string selects the three-argument overload and leaves code() empty.
    return database(std::move(message), std::string(), failure);
}

Error Error::io(std::error_code code) {
    Error e(ErrorKind::Io);
    // Only the code is stored and text_ stays empty; the wording is looked up when the error is
    // rendered.
    e.io_ = code;
    return e;
}

Error Error::parse(std::string message) {
    Error e(ErrorKind::Parse);
    e.text_ = std::move(message);
    return e;
}

// For the plugin kinds text_ holds the plugin name and text2_ the message, whereas in kinds such
// as Config text_ is the message itself.
Error Error::plugin(std::string plugin_name, std::string message) {
    Error e(ErrorKind::Plugin);
    e.text_ = std::move(plugin_name);
    e.text2_ = std::move(message);
    return e;
}

Error Error::plugin_timeout(std::string plugin_name, std::uint64_t timeout_secs) {
    Error e(ErrorKind::PluginTimeout);
    e.text_ = std::move(plugin_name);
    // number_ is a signed slot shared with KEL versions and errno values. Both renderers cast it
    // back to unsigned, which restores the number of seconds passed in.
    e.number_ = static_cast<std::int64_t>(timeout_secs);
    return e;
}

Error Error::db_schema_failure(std::string plugin_name, std::string message) {
    Error e(ErrorKind::DbSchemaFailure);
    e.text_ = std::move(plugin_name);
    e.text2_ = std::move(message);
    return e;
}

Error Error::unsupported_kel_version(std::uint32_t version) {
    Error e(ErrorKind::UnsupportedKelVersion);
    // Every 32-bit unsigned value fits the signed 64-bit slot, so rendering needs no cast back.
    e.number_ = version;
    return e;
}

Error Error::user_not_found(std::string username) {
    Error e(ErrorKind::UserNotFound);
    e.text_ = std::move(username);
    return e;
}

Error Error::user_lookup_failed(std::string username, std::int32_t errno_value) {
    Error e(ErrorKind::UserLookupFailed);
    e.text_ = std::move(username);
    e.number_ = errno_value;
    return e;
}

Error Error::chart(std::string message) {
    Error e(ErrorKind::Chart);
    e.text_ = std::move(message);
    return e;
}

Error Error::migration(std::string message) {
    Error e(ErrorKind::Migration);
    e.text_ = std::move(message);
    return e;
}

// Each kind has a fixed prefix followed by its slots: plugin_timeout("disk", 30) reads "Plugin
// timeout: disk exceeded 30s".
std::string Error::display() const {
    switch (kind_) {
        case ErrorKind::Config:
            return "Configuration error: " + text_;
        case ErrorKind::Database:
            return "Database error: " + text_;
        case ErrorKind::Io:
            // describe() adds the errno when there is one, so the number survives even if the
            // system's text is translated.
            return "IO error: " + describe(io_);
        case ErrorKind::Parse:
            return "Parse error: " + text_;
        case ErrorKind::Plugin:
            return fmt::format("Plugin error: {}: {}", text_, text2_);
        case ErrorKind::PluginTimeout:
            return fmt::format("Plugin timeout: {} exceeded {}s", text_,
                               static_cast<std::uint64_t>(number_));
        case ErrorKind::DbSchemaFailure:
            return fmt::format("Plugin {} hit DB schema error: {}", text_, text2_);
        case ErrorKind::UnsupportedKelVersion:
            return fmt::format("KEL version {} not supported", number_);
        case ErrorKind::UserNotFound:
            return "User not found: " + text_;
        case ErrorKind::UserLookupFailed:
            return fmt::format("User lookup failed for {}: errno {}", text_, number_);
        case ErrorKind::Chart:
            return "Chart error: " + text_;
        case ErrorKind::Migration:
            return "Migration error: " + text_;
    }
    return {};
}

// Renders the kind with its fields for people tracing a failure. Kinds with a single text share
// the default case, so a new kind that also uses text2_ or number_ needs its own case or those
// values are left out.
std::string Error::diagnostic() const {
    const std::string_view name = kind_name(kind_);
    switch (kind_) {
        case ErrorKind::Io:
            // An errno may arrive under either standard category, so both count as
            // operating-system errors. Codes of other categories, IoErrc among them, show their
            // message without a number.
            if (io_.category() == std::system_category() ||
                io_.category() == std::generic_category()) {
                // Doubled braces are fmt's escape for a literal brace.
                return fmt::format("Io(Os {{ code: {}, message: {} }})", io_.value(),
                                   quoted(io_.message()));
            }
            return fmt::format("Io(Custom {{ message: {} }})", quoted(io_.message()));
        case ErrorKind::Plugin:
        case ErrorKind::DbSchemaFailure:
            return fmt::format("{} {{ plugin_name: {}, message: {} }}", name, quoted(text_),
                               quoted(text2_));
        case ErrorKind::PluginTimeout:
            return fmt::format("PluginTimeout {{ plugin_name: {}, timeout_secs: {} }}",
                               quoted(text_), static_cast<std::uint64_t>(number_));
        case ErrorKind::UnsupportedKelVersion:
            return fmt::format("UnsupportedKelVersion {{ version: {} }}", number_);
        case ErrorKind::UserLookupFailed:
            return fmt::format("UserLookupFailed {{ username: {}, errno: {} }}", quoted(text_),
                               number_);
        default:
            return fmt::format("{}({})", name, quoted(text_));
    }
}

// Error categories compare by address, so all codes must refer to this one object. The local
// static is built on the first call, and its initialisation is thread-safe.
const std::error_category& io_category() {
    static const IoCategory category;
    return category;
}

// Converting an IoErrc to std::error_code finds this function by argument-dependent lookup, which
// the is_error_code_enum specialisation in the header switches on.
std::error_code make_error_code(IoErrc e) {
    return {static_cast<int>(e), io_category()};
}

std::error_code os_error(int errno_value) {
    return {errno_value, std::system_category()};
}

// Call it straight after the failing call, since a later library call may overwrite errno.
std::error_code last_os_error() {
    return os_error(errno);
}

std::string describe(const std::error_code& code) {
    if (code.category() == std::system_category() || code.category() == std::generic_category()) {
        return fmt::format("{} (os error {})", code.message(), code.value());
    }
    return code.message();
}

}  // namespace kelstats::core
